// Name lookups off the caller's thread, so that a stop need not wait for a
// name server that does not answer.
#include "io/resolver.h"

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/thread_name.h"
#include "io/connect_cancel.h"

namespace quar_io {

namespace {

// Runs a lookup either directly or on a detached helper thread that the caller can walk away from.
// With a stop flag bound and a host that is not numeric, lookup starts the helper and waits on a
// shared Pending until the answer arrives or the flag is set. The mutex in Pending settles which
// side ends up owning the address list.
std::atomic<lookup_fn> g_lookup{nullptr};

int call_lookup(const char *host, const addrinfo *hints, addrinfo **result)
{
  lookup_fn fn = g_lookup.load(std::memory_order_acquire);
  return fn ? fn(host, nullptr, hints, result) : getaddrinfo(host, nullptr, hints, result);
}

bool is_numeric(const char *host)
{
  unsigned char scratch[sizeof(in6_addr)];
  return inet_pton(AF_INET, host, scratch) == 1 || inet_pton(AF_INET6, host, scratch) == 1;
}

// What the helper thread and the caller share; whoever leaves last frees it.
struct Pending {
  std::mutex lock;
  std::condition_variable done_cv;
  bool done = false;
  bool abandoned = false;
  int rc = EAI_SYSTEM;
  int error = 0;
  addrinfo *result = nullptr;
};

} // namespace

int lookup(const char *host, const addrinfo *hints, addrinfo **result)
{
  *result = nullptr;
  const std::atomic<bool> *cancel = connect_cancel_flag();
  if (!cancel || is_numeric(host))
    return call_lookup(host, hints, result);
  if (cancel->load(std::memory_order_acquire)) {
    errno = ECANCELED;
    return EAI_SYSTEM;
  }

  auto pending = std::make_shared<Pending>();
  try {
    // The helper may outlive this call, so it holds its own copies of the name and hints and a
    // share of pending.
    std::thread([pending, name = std::string(host), h = *hints] {
      quar_core::name_this_thread("quar-resolve");
      addrinfo *found = nullptr;
      int rc = call_lookup(name.c_str(), &h, &found);
      // errno is per thread, so the helper's value is carried over to the caller by hand.
      int error = errno;
      std::lock_guard guard(pending->lock);
      if (pending->abandoned) {
        if (rc == 0 && found)
          freeaddrinfo(found);
        return;
      }
      pending->rc = rc;
      pending->error = error;
      pending->result = found;
      pending->done = true;
      pending->done_cv.notify_all();
    }).detach();
  } catch (...) {
    return call_lookup(host, hints, result); // no thread to be had: look up here
  }

  std::unique_lock guard(pending->lock);
  while (!pending->done) {
    if (cancel->load(std::memory_order_acquire)) {
      // Set under the lock, so the helper either published its answer earlier or sees this and
      // frees it.
      pending->abandoned = true;
      errno = ECANCELED;
      return EAI_SYSTEM;
    }
    // Only the helper notifies, so the slice bounds how long a set flag goes unseen.
    pending->done_cv.wait_for(guard, std::chrono::milliseconds(kConnectCancelSliceMs));
  }
  *result = pending->result;
  errno = pending->error;
  return pending->rc;
}

void lookup_replace(lookup_fn fn) { g_lookup.store(fn, std::memory_order_release); }

} // namespace quar_io
