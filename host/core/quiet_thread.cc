// Threads that take no process signals: see quiet_thread.h.
#include "core/quiet_thread.h"

#include <pthread.h>

#include <exception>

#include "core/thread_name.h"

namespace quar_core {

SignalsBlocked::SignalsBlocked()
{
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old_);
}

// Puts back the saved mask rather than unblocking everything, so nested instances unwind
// correctly.
SignalsBlocked::~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

bool start_quiet_thread(std::thread &thread, const char *name, std::function<void()> body, std::string &why)
{
  // A new thread inherits its creator's mask, so this must come before the std::thread is made.
  SignalsBlocked blocked;
  try {
    // thread must not be joinable here: assigning over a joinable one calls std::terminate.
    thread = std::thread([name, body = std::move(body)] {
      if (name)
        name_this_thread(name);
      body();
    });
  } catch (const std::exception &e) {
    why = e.what();
    return false;
  }
  return true;
}

} // namespace quar_core
