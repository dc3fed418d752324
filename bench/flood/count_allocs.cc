// Allocation counter for the flood benchmark, loaded with LD_PRELOAD: counts
// malloc, calloc, realloc (and the C++ allocations that go through them) per
// thread, and when a thread ends writes "ALLOCS <thread name> <count>" to
// the file named by QUAR_COUNT_ALLOCS (appending), so that the allocations
// per event of the radar's and the writer's threads can be read off a run.
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
}

namespace {

thread_local unsigned long t_count = 0;
thread_local bool t_registered = false;
pthread_key_t g_key;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

void report(void *)
{
  const char *path = getenv("QUAR_COUNT_ALLOCS");
  if (!path)
    return;
  char name[17] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  char line[96];
  const int n = snprintf(line, sizeof line, "ALLOCS %s %lu\n", name, t_count);
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (write(fd, line, static_cast<size_t>(n)) < 0) {
    }
    close(fd);
  }
}

void make_key() { pthread_key_create(&g_key, report); }

inline void counted()
{
  ++t_count;
  if (!t_registered) {
    t_registered = true;
    pthread_once(&g_once, make_key);
    pthread_setspecific(g_key, reinterpret_cast<void *>(1));
  }
}

} // namespace

extern "C" {
void *malloc(size_t size)
{
  counted();
  return __libc_malloc(size);
}
void *calloc(size_t n, size_t size)
{
  counted();
  return __libc_calloc(n, size);
}
void *realloc(void *p, size_t size)
{
  counted();
  return __libc_realloc(p, size);
}
}
