// An MQTT broker of the test's own (Debian's mosquitto) on a free loopback
// port, with a password file, its persistence in the test's folder and,
// when asked, a TLS listener with a CA and a server certificate the test
// makes with openssl; and a subscriber (libmosquitto) that keeps every
// message it gets.
#ifndef QUAR_TESTS_MQTT_MQTT_BROKER_H
#define QUAR_TESTS_MQTT_MQTT_BROKER_H

#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "free_port.h"
#include "temp_dir.h"

namespace mqtttest {

constexpr const char *kMosquitto = "/usr/sbin/mosquitto";

using quartest::free_port;

inline bool wait_until(const std::function<bool()> &cond, int timeout_ms)
{
  const long long until = sim_test::now_ms() + timeout_ms;
  while (!cond()) {
    if (sim_test::now_ms() >= until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Runs a command of the shell quietly; true on exit 0.
inline bool run_quiet(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A password file of one line, only its owner may read it.
inline std::string password_file(const quartest::TempDir &dir, const std::string &name, const std::string &password)
{
  const std::string path = dir.write(name, password + "\n");
  ::chmod(path.c_str(), 0600);
  return path;
}

class Broker {
public:
  static constexpr const char *kUser = "integrator";
  static constexpr const char *kPassword = "broker-s3cret";

  // tls: the listener speaks TLS with a certificate for 127.0.0.1 signed by
  // the test's CA (ca_file()).
  explicit Broker(const quartest::TempDir &dir, bool tls = false) : dir_(dir), tls_(tls), port_(free_port())
  {
    run_quiet("mosquitto_passwd -b -c " + dir_.file("broker.passwd") + " " + kUser + " " + kPassword);
    std::string conf = "user root\nper_listener_settings false\nallow_anonymous false\npassword_file " +
                       dir_.file("broker.passwd") + "\npersistence true\npersistence_location " + dir_.path() +
                       "/\nautosave_interval 1\nmax_queued_messages 0\nlog_dest file " + dir_.file("broker.log") +
                       "\nlog_type all\nlistener " + std::to_string(port_) + " 127.0.0.1\n";
    if (tls_) {
      make_certificates();
      conf += "cafile " + dir_.file("ca.crt") + "\ncertfile " + dir_.file("server.crt") + "\nkeyfile " +
              dir_.file("server.key") + "\n";
    }
    dir_.write("broker.conf", conf);
    start();
  }

  void start()
  {
    process_ = std::make_unique<sim_test::ChildProcess>(
        std::vector<std::string>{kMosquitto, "-c", dir_.file("broker.conf")}, dir_.file("broker.stderr"), false);
  }
  // SIGTERM: the broker saves its persistence on the way out.
  void stop()
  {
    if (!process_)
      return;
    process_->signal(SIGTERM);
    process_->wait_exit(10000);
    process_.reset();
  }
  // A signal to the broker; SIGKILL also waits for its end (nothing saved).
  void signal(int signo)
  {
    if (!process_)
      return;
    process_->signal(signo);
    if (signo == SIGKILL) {
      process_->wait_exit(10000);
      process_.reset();
    }
  }
  bool wait_ready(int timeout_ms) const
  {
    return wait_until([&] { return log().find("running") != std::string::npos && accepts(); }, timeout_ms);
  }
  // The broker takes TCP connections.
  bool accepts() const
  {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    ::close(s);
    return ok;
  }

  int port() const { return port_; }
  bool tls() const { return tls_; }
  std::string url() const { return std::string(tls_ ? "mqtts" : "mqtt") + "://127.0.0.1:" + std::to_string(port_); }
  std::string ca_file() const { return dir_.file("ca.crt"); }
  std::string log() const { return quartest::read_file(dir_.file("broker.log")); }

private:
  void make_certificates()
  {
    const std::string d = dir_.path() + "/";
    run_quiet("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=quar-test-ca -keyout " + d + "ca.key -out " +
              d + "ca.crt");
    run_quiet("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + d + "server.key -out " + d +
              "server.csr");
    dir_.write("server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    run_quiet("openssl x509 -req -in " + d + "server.csr -CA " + d + "ca.crt -CAkey " + d +
              "ca.key -CAcreateserial -days 2 -extfile " + d + "server.ext -out " + d + "server.crt");
  }

  const quartest::TempDir &dir_;
  bool tls_;
  int port_;
  std::unique_ptr<sim_test::ChildProcess> process_;
};

struct Message {
  std::string topic, payload;
  bool retained = false;
  int qos = 0;
};

// A subscriber on its own libmosquitto thread (which reconnects by itself).
// persistent: a session the broker keeps (clean session off, QoS 1), so
// what comes while it is away waits for it.
class Subscriber {
public:
  Subscriber(const Broker &broker, std::vector<std::string> topics, bool persistent = false,
             const std::string &client_id = "")
      : topics_(std::move(topics))
  {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
    mosq_ = mosquitto_new(client_id.empty() ? nullptr : client_id.c_str(), !persistent, this);
    mosquitto_username_pw_set(mosq_, Broker::kUser, Broker::kPassword);
    if (broker.tls())
      mosquitto_tls_set(mosq_, broker.ca_file().c_str(), nullptr, nullptr, nullptr, nullptr);
    mosquitto_connect_callback_set(mosq_, [](mosquitto *m, void *self, int rc) {
      auto *s = static_cast<Subscriber *>(self);
      if (rc != 0)
        return;
      for (const std::string &t : s->topics_)
        mosquitto_subscribe(m, nullptr, t.c_str(), 1);
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto *, void *self, int, int, const int *) {
      auto *s = static_cast<Subscriber *>(self);
      std::lock_guard lock(s->mutex_);
      ++s->subscribed_;
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *m) {
      auto *s = static_cast<Subscriber *>(self);
      std::lock_guard lock(s->mutex_);
      s->messages_.push_back(Message{m->topic, std::string(static_cast<const char *>(m->payload),
                                                           static_cast<size_t>(m->payloadlen)),
                                     m->retain, m->qos});
    });
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    mosquitto_connect_async(mosq_, "127.0.0.1", broker.port(), 30);
    mosquitto_loop_start(mosq_);
  }
  ~Subscriber()
  {
    // A clean disconnect ends the library's loop, reconnecting or not; its
    // thread is joined, never cancelled (a cancel can leave a lock held).
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  Subscriber(const Subscriber &) = delete;
  Subscriber &operator=(const Subscriber &) = delete;

  // Subscribed at least times (once a connection).
  bool wait_subscribed(int timeout_ms, int times = 1)
  {
    return wait_until([&] {
      std::lock_guard lock(mutex_);
      return subscribed_ >= times;
    }, timeout_ms);
  }
  std::vector<Message> messages()
  {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // The messages on topics that start with prefix.
  std::vector<Message> under(const std::string &prefix)
  {
    std::vector<Message> out;
    for (Message &m : messages())
      if (m.topic.rfind(prefix, 0) == 0)
        out.push_back(std::move(m));
    return out;
  }

private:
  std::vector<std::string> topics_;
  mosquitto *mosq_ = nullptr;
  std::mutex mutex_;
  std::vector<Message> messages_;
  int subscribed_ = 0;
};

} // namespace mqtttest

#endif // QUAR_TESTS_MQTT_MQTT_BROKER_H
