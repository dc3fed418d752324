// The floor of the flood benchmark: reads a simulator's flood line by line
// and discards the lines, so the end-to-end rate through quar can be set
// beside what the simulator and the loopback connection give at most.
//
//   flood-floor PORT      connects to 127.0.0.1:PORT, reads until the close,
//                         prints "floor: LINES lines in SECONDS s = RATE lines/s"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: flood-floor PORT\n");
    return 1;
  }
  int port = std::atoi(argv[1]);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto start = std::chrono::steady_clock::now();
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "flood-floor: cannot connect to 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    return 1;
  }
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Line by line, as a reader that handles each line would: find each LF.
  static char buffer[1 << 16];
  long long lines = 0;
  auto last = start;
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
      break;
    const char *at = buffer, *end = buffer + n;
    while ((at = static_cast<const char *>(std::memchr(at, '\n', static_cast<size_t>(end - at))))) {
      ++lines;
      ++at;
    }
    last = std::chrono::steady_clock::now();
  }
  ::close(fd);
  double seconds = std::chrono::duration<double>(last - start).count();
  std::printf("floor: %lld lines in %.3f s = %.0f lines/s\n", lines, seconds, seconds > 0 ? lines / seconds : 0.0);
  return 0;
}
