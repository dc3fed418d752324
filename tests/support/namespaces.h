// Test helpers for network tests inside namespaces the test makes itself:
// entering new namespaces (with a user namespace unless root) and taking
// loopback up or down. Header-only.
#ifndef QUAR_TESTS_SUPPORT_NAMESPACES_H
#define QUAR_TESTS_SUPPORT_NAMESPACES_H

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quartest {

inline bool write_proc_text(const char *path, const std::string &text)
{
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Enters new namespaces (flags: CLONE_NEW*), with a user namespace that maps
// the caller to root unless it is root already; "" or why it cannot.
inline std::string enter_namespaces(int flags)
{
  if (geteuid() == 0)
    return unshare(flags) == 0 ? "" : std::string("unshare: ") + std::strerror(errno);
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | flags) != 0)
    return std::string("unshare with a user namespace: ") + std::strerror(errno);
  write_proc_text("/proc/self/setgroups", "deny");
  if (!write_proc_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !write_proc_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
    return "cannot map the user into the new namespace";
  return "";
}

// Takes the namespace's loopback interface up or down.
inline bool set_loopback(bool up)
{
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(up ? (ifr.ifr_flags | IFF_UP) : (ifr.ifr_flags & ~IFF_UP));
    ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(fd);
  return ok;
}

} // namespace quartest

#endif // QUAR_TESTS_SUPPORT_NAMESPACES_H
