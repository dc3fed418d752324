/* Loads libquar with dlopen into a process that is not linked with it, as
 * another host, a language binding or a tool would, and uses it from the
 * main thread and from threads started after the load: audit entries with
 * formatted classifiers (the library's per-thread format caches) and a log
 * line (its per-thread identity). Prints "loaded" and exits 0 when every
 * entry reads back as built; else names what failed on stderr, exit 1.
 *
 *   library_load_probe LIBRARY
 */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#define THREADS 4
#define ENTRIES 200

struct quar_auditentry;

static struct quar_auditentry *(*entry_alloc)(const char *, int, int, const char *, struct timeval);
static int (*add_classifier)(struct quar_auditentry *, const char *, const char *, ...);
static char *(*entry_to_json)(const struct quar_auditentry *);
static int (*refo_ref)(void *, int, const char *, const char *, int, const char *);
static void (*quar_free)(void *, const char *, int, const char *);
static void (*quar_log)(int, const char *, int, const char *, const char *, ...);

static void *symbol(void *library, const char *name)
{
  void *found = dlsym(library, name);
  if (!found)
    fprintf(stderr, "library_load_probe: no %s: %s\n", name, dlerror());
  return found;
}

/* Builds and reads back ENTRIES entries whose coordinates depend on seed;
 * returns the number that did not read back as built. */
static long entries(int seed)
{
  long bad = 0;
  for (int i = 0; i < ENTRIES; ++i) {
    const double lat = 48.0 + seed * 0.01 + i * 0.0001;
    const double lon = 11.5 - seed * 0.01 - i * 0.0001;
    struct timeval when = {1798000000 + i, 0};
    struct quar_auditentry *e = entry_alloc("radar-probe", 3, 81, "probe", when);
    if (!e)
      return ENTRIES;
    add_classifier(e, "GEO-lat", "{\"value\":\"%.6f\"}", lat);
    add_classifier(e, "GEO-lng", "{\"value\":\"%.6f\"}", lon);
    add_classifier(e, "GEO-Pathfinder-trackid", "{\"value\":\"%d\"}", seed * 1000 + i);
    char expected[160];
    snprintf(expected, sizeof expected,
             "\"GEO-lat\":{\"value\":\"%.6f\"},\"GEO-lng\":{\"value\":\"%.6f\"},"
             "\"GEO-Pathfinder-trackid\":{\"value\":\"%d\"}",
             lat, lon, seed * 1000 + i);
    char *json = entry_to_json(e);
    if (!json || !strstr(json, expected)) {
      if (bad == 0)
        fprintf(stderr, "library_load_probe: entry %d of %d reads %s, wanted %s\n", i, seed, json ? json : "(null)",
                expected);
      ++bad;
    }
    quar_free(json, __FILE__, __LINE__, __func__);
    refo_ref(e, -1, "", __FILE__, __LINE__, __func__);
  }
  return bad;
}

static void *thread_main(void *arg)
{
  const int seed = (int)(long)arg;
  quar_log(3, "library_load_probe.c", __LINE__, "thread_main", "probe thread %d\n", seed);
  return (void *)entries(seed);
}

int main(int argc, char **argv)
{
  if (argc != 2) {
    fprintf(stderr, "usage: library_load_probe LIBRARY\n");
    return 2;
  }
  void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "library_load_probe: %s\n", dlerror());
    return 1;
  }
  entry_alloc = symbol(library, "quar_auditentry_alloc2");
  add_classifier = symbol(library, "quar_auditentry_add_classifier2");
  entry_to_json = symbol(library, "quar_auditentry_to_json");
  refo_ref = symbol(library, "__refo_ref");
  quar_free = symbol(library, "__quar_free");
  quar_log = symbol(library, "quar_log");
  if (!entry_alloc || !add_classifier || !entry_to_json || !refo_ref || !quar_free || !quar_log)
    return 1;

  long bad = entries(0);
  pthread_t threads[THREADS];
  for (long t = 0; t < THREADS; ++t)
    if (pthread_create(&threads[t], NULL, thread_main, (void *)(t + 1)) != 0) {
      fprintf(stderr, "library_load_probe: no thread\n");
      return 1;
    }
  for (int t = 0; t < THREADS; ++t) {
    void *result = NULL;
    pthread_join(threads[t], &result);
    bad += (long)result;
  }
  if (bad) {
    fprintf(stderr, "library_load_probe: %ld entries read back wrong\n", bad);
    return 1;
  }
  printf("loaded\n");
  return 0;
}
