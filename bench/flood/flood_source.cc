// The radar side of the flood benchmark: serves a recorded flood (the bytes
// a simulator sent) to one client as fast as it takes them, so that what is
// measured is the reader, not the making of sentences.
//
//   flood-source FILE     listens on 127.0.0.1 (a free port), prints
//                         "listening on 127.0.0.1:PORT", sends FILE to the
//                         first client, closes and exits
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char **argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: flood-source FILE\n");
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string flood((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) {
    std::fprintf(stderr, "flood-source: cannot read %s\n", argv[1]);
    return 1;
  }
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    std::fprintf(stderr, "flood-source: cannot listen: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", ntohs(address.sin_port));
  std::fflush(stdout);
  int fd = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  if (fd < 0)
    return 1;
  size_t sent = 0;
  while (sent < flood.size()) {
    const ssize_t n = ::send(fd, flood.data() + sent, std::min<size_t>(flood.size() - sent, 1 << 20), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    sent += static_cast<size_t>(n);
  }
  ::close(fd);
  std::printf("sent %zu of %zu bytes\n", sent, flood.size());
  return sent == flood.size() ? 0 : 1;
}
