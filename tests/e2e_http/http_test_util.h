// Test helpers for quar's HTTP server: quar and the simulator on loopback,
// an HTTP client (libcurl), an event stream reader and raw sockets.
#ifndef QUAR_TEST_HTTP_UTIL_H
#define QUAR_TEST_HTTP_UTIL_H

#include <curl/curl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "free_port.h"
#include "child_process.h"
#include "quar_run.h"
#include "temp_dir.h"

namespace http_test {

using quartest::TempDir;

// Starts a simulator and quar as child processes and talks to quar over loopback, by HTTP or by
// raw socket. Picture does the setup in a fixed order: it takes the simulator's port from its
// first output line, writes it into the device file, starts quar on port 0 and polls the log for
// the URL. Tests give that URL to request(), which fills a Reply through the two collect
// callbacks, or its port to connect_raw(). Failures come back as values (status 0, an empty URL,
// -1), so callers have to check them.
struct Reply {
  long status = 0;  // 0: no answer
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string error;
};

// libcurl may deliver one body in several pieces, so each is appended. Returning any number other
// than size * n would make libcurl abort the transfer.
inline size_t collect_body(char *data, size_t size, size_t n, void *out)
{
  static_cast<std::string *>(out)->append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line. A status line such as "HTTP/1.1 200 OK" has no colon
// and is skipped; "Content-Type: text/html" is stored as "content-type" with "text/html". When a
// name repeats, the last value wins.
inline size_t collect_header(char *data, size_t size, size_t n, void *out)
{
  std::string line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // The cast matters: tolower is undefined for a negative char.
    for (char &c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' '))
      value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
      value.pop_back();
    (*static_cast<std::map<std::string, std::string> *>(out))[name] = value;
  }
  return size * n;
}

// The access token the fixtures give quar, and the header that carries it.
constexpr const char *kToken = "test-token-0123456789abcdef";

inline std::string bearer(const std::string &token = kToken) { return "Authorization: Bearer " + token; }

// Headers with the token added.
inline std::vector<std::string> auth(std::vector<std::string> more = {})
{
  more.push_back(bearer());
  return more;
}

// A token file as quar takes it (its owner's alone) in dir.
inline std::string write_token_file(const TempDir &dir, const std::string &token = kToken,
                                    const std::string &name = "http.token")
{
  const std::string path = dir.file(name);
  quartest::write_file(path, token + "\n");
  chmod(path.c_str(), 0600);
  return path;
}

// One request; extra headers as "Name: value".
inline Reply request(const std::string &url, const std::vector<std::string> &headers = {},
                     const char *method = "GET", const std::string &body = "", long timeout_ms = 5000)
{
  Reply r;
  CURL *curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps a proxy set in the environment from taking the loopback requests.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  // CUSTOMREQUEST changes only the method word; without NOBODY, libcurl would wait for a body that
  // a HEAD answer never has.
  if (std::string(method) == "HEAD")
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // libcurl keeps only the pointer, so body has to outlive curl_easy_perform.
  if (!body.empty())
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_slist *list = nullptr;
  for (const auto &h : headers)
    list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  CURLcode rc = curl_easy_perform(curl);
  // An HTTP error such as 404 still counts as CURLE_OK and sets status. After a timeout status
  // stays 0, though body may hold what had arrived.
  if (rc == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  else
    r.error = curl_easy_strerror(rc);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return r;
}

// The URL quar's log names once its HTTP server runs; "" after timeout_ms.
inline std::string wait_for_url(const std::string &log_path, int timeout_ms)
{
  const std::string marker = "HTTP server on ";
  long long deadline = sim_test::now_ms() + timeout_ms;
  while (sim_test::now_ms() < deadline) {
    std::string log = quartest::read_file(log_path);
    size_t at = log.find(marker);
    if (at != std::string::npos) {
      // The URL runs from the end of the marker to the next space. With the 15-character marker at
      // 100 and the space at 137, it is the 22 characters from 115.
      size_t end = log.find(' ', at + marker.size());
      return log.substr(at + marker.size(), end - at - marker.size());
    }
    usleep(20000);
  }
  return "";
}

using quartest::free_port;

// A raw TCP connection to 127.0.0.1:port; -1 on failure.
inline int connect_raw(int port, int rcvbuf = 0)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return -1;
  // Set before connect, because the TCP window scale is settled during the handshake.
  if (rcvbuf > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A raw TCP connection to 127.0.0.1:port from the loopback address source
// (any of 127/8 is this host's); -1 on failure.
inline int connect_raw_from(int port, const char *source, int rcvbuf = 0)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return -1;
  if (rcvbuf > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends all of text on fd; false when the peer is gone.
inline bool send_text(int fd, const std::string &text)
{
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads from fd until it holds `until` (or, when until is empty, until the
// peer closes), at most timeout_ms; what came. *closed turns true when the
// peer closed or reset the connection.
inline std::string read_raw(int fd, const std::string &until, int timeout_ms, bool *closed = nullptr)
{
  std::string got;
  const long long deadline = sim_test::now_ms() + timeout_ms;
  for (;;) {
    if (!until.empty() && got.find(until) != std::string::npos)
      return got;
    const long long left = deadline - sim_test::now_ms();
    if (left <= 0)
      return got;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0)
      continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed)
        *closed = true;
      return got;
    }
    got.append(buf, static_cast<size_t>(n));
  }
}

// The status of a raw reply's status line ("HTTP/1.1 200 OK": 200); 0 when none.
inline int raw_status(const std::string &reply)
{
  return reply.rfind("HTTP/1.", 0) == 0 && reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}

// An access token in a file of its own, and the header that sends it.
struct Token {
  Token() { quartest::write_file(dir.file("token"), value + "\n"); chmod(dir.file("token").c_str(), 0600); }
  std::string file() const { return dir.file("token"); }
  std::string header() const { return "Authorization: Bearer " + value; }
  TempDir dir;
  std::string value = "test-token-0123456789abcdef";
};

// atoi stops at the first non-digit, so a URL ending in ":8080/" gives 8080. Without a port, the
// last colon is the scheme's and the result is 0.
inline int url_port(const std::string &url)
{
  size_t colon = url.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
}

// A radar simulator and quar with its HTTP server on a free loopback port
// (more_devices: sections added to the devices file, cameras for instance).
struct Picture {
  explicit Picture(int targets, const std::vector<std::string> &quar_extra = {}, int interval_ms = 200,
                   const std::vector<std::string> &quar_env = {}, const std::string &radar = "radar-north",
                   const std::string &more_devices = "")
      : sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--targets", std::to_string(targets), "--interval",
             std::to_string(interval_ms), "--position", "48.137,11.575", "--duration", "100", "--seed", "7"})
  {
    auto first = sim.read_line(5000);
    sim_port = first ? sim_test::listening_port(*first) : 0;
    std::vector<std::string> extra{"--http", "127.0.0.1:0"};
    extra.insert(extra.end(), quar_extra.begin(), quar_extra.end());
    // The token (kToken) unless the test chose its own access rule.
    bool access_given = false;
    for (const std::string &a : quar_extra)
      access_given = access_given || a == "--http-token-file" || a == "--http-open-loopback";
    if (!access_given) {
      extra.push_back("--http-token-file");
      extra.push_back(write_token_file(dir));
    }
    const std::string devices = sim_test::radar_section(
        radar, sim_port, "GEO_POSITION = [48.0, 11.0]\nASSOCIATED_DEVICES = [\"cam-north\", \"cam-east\"]");
    quartest::write_file(dir.file("devices.ini"), devices + more_devices);
    std::vector<std::string> args{QUAR_BINARY, "-M", QUAR_MODULE_DIR, "-c", dir.file("devices.ini"),
                                  "-a", dir.file("events.jsonl"), "-l", dir.file("quar.log"),
                                  "--control", dir.file("control")};
    args.insert(args.end(), extra.begin(), extra.end());
    quar = std::make_unique<sim_test::ChildProcess>(args, dir.file("quar.stderr"), false, quar_env);
    url = wait_for_url(dir.file("quar.log"), 10000);
  }
  ~Picture()
  {
    if (quar) {
      quar->signal(SIGTERM);
      quar->wait_exit(10000);
    }
    sim.signal(SIGTERM);
    sim.wait_exit(5000);
  }
  std::string log() const { return quartest::read_file(dir.file("quar.log")); }
  std::string events_path() const { return dir.file("events.jsonl"); }

  // Declared first and so destroyed last: the directory outlives both child processes that use it.
  TempDir dir;
  sim_test::ChildProcess sim;
  int sim_port = 0;
  std::unique_ptr<sim_test::ChildProcess> quar;
  // Empty when quar logged no URL within 10 seconds. Tests append paths such as "metrics"
  // directly, so they rely on a trailing slash.
  std::string url;
};

} // namespace http_test

#endif // QUAR_TEST_HTTP_UTIL_H
