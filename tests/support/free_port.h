// A TCP port on loopback that is free when asked (the tests' servers bind
// it at once; fine on loopback).
#ifndef QUAR_TESTS_SUPPORT_FREE_PORT_H
#define QUAR_TESTS_SUPPORT_FREE_PORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quartest {

// 0 when no socket could be had.
inline int free_port()
{
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0)
    return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(s);
  return port;
}

} // namespace quartest

#endif // QUAR_TESTS_SUPPORT_FREE_PORT_H
