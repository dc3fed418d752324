// The locks that keep a second quar off this one's audit file and snapshot folder.
#include "program/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/host_log.h"

namespace quar_program {

namespace {

struct Held {
  std::string path;
  std::string what;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};

std::mutex g_mutex;
std::vector<Held> g_held;

// The pid whose flock holds the file dev:ino, from /proc/locks; 0 when none is listed.
long flock_holder(dev_t dev, ino_t ino)
{
  FILE *locks = std::fopen("/proc/locks", "re");
  if (!locks)
    return 0;
  char line[512];
  long found = 0;
  while (!found && std::fgets(line, sizeof line, locks)) {
    // "1: FLOCK  ADVISORY  WRITE 4711 fe:00:1234 0 EOF"; waiters read "1: -> FLOCK ...".
    char type[16] = "";
    long pid = 0;
    unsigned major_number = 0, minor_number = 0;
    unsigned long inode = 0;
    if (std::sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%lu", type, &pid, &major_number, &minor_number, &inode) == 5 &&
        std::strcmp(type, "FLOCK") == 0 && major_number == major(dev) && minor_number == minor(dev) && inode == ino)
      found = pid;
  }
  std::fclose(locks);
  return found;
}

// "pid N (NAME)" of the holder, or "another process" when it cannot be told.
std::string holder_text(dev_t dev, ino_t ino)
{
  long pid = flock_holder(dev, ino);
  if (pid <= 0)
    return "another process";
  std::string text = "pid " + std::to_string(pid);
  if (FILE *comm = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re")) {
    char name[64] = "";
    if (std::fgets(name, sizeof name, comm)) {
      name[std::strcspn(name, "\n")] = '\0';
      text += std::string(" (") + name + ")";
    }
    std::fclose(comm);
  }
  return text;
}

int open_for_lock(const std::string &path, bool folder)
{
  if (folder)
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

} // namespace

Lock instance_lock(const std::string &path, bool folder, const std::string &what, std::string &why)
{
  int fd = open_for_lock(path, folder);
  if (fd < 0)
    return Lock::skipped; // not there yet, or not ours to open: whoever opens it says why
  // Only a file or folder of its own: /dev/null or a terminal may be shared.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !(folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) {
    ::close(fd);
    return Lock::skipped;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      why = what + " '" + path + "' is in use by " + holder_text(st.st_dev, st.st_ino);
      return Lock::taken;
    }
    HOST_LOG(QUAR_LOG_WARNING, "Cannot lock %s '%s' (%s): a second quar on it would not be stopped\n", what.c_str(),
             path.c_str(), std::strerror(error));
    return Lock::skipped;
  }
  std::lock_guard lock(g_mutex);
  g_held.push_back({path, what, fd, st.st_dev, st.st_ino});
  return Lock::held;
}

void instance_lock_follow(const std::string &path)
{
  std::lock_guard lock(g_mutex);
  for (Held &held : g_held) {
    if (held.path != path)
      continue;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0 || (st.st_dev == held.dev && st.st_ino == held.ino)) {
      if (fd >= 0)
        ::close(fd);
      return; // the same file, or none: the lock stays where it is
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      HOST_LOG(QUAR_LOG_WARNING, "%s '%s' opened again is in use by %s: another quar writes it\n", held.what.c_str(),
               path.c_str(), holder_text(st.st_dev, st.st_ino).c_str());
      ::close(fd);
      return;
    }
    ::close(held.fd);
    held.fd = fd;
    held.dev = st.st_dev;
    held.ino = st.st_ino;
    return;
  }
}

void instance_unlock_all()
{
  std::lock_guard lock(g_mutex);
  for (Held &held : g_held)
    ::close(held.fd);
  g_held.clear();
}

} // namespace quar_program
