// Threads of the host's own take no process signals: the main thread takes
// them from its signalfd. They start with every signal blocked, named.
#ifndef QUAR_HOST_CORE_QUIET_THREAD_H
#define QUAR_HOST_CORE_QUIET_THREAD_H

#include <signal.h>

#include <functional>
#include <string>
#include <thread>

#include "quar/api.h"

namespace quar_core {

// Starts body on thread, named name (at most 15 characters; null: left as
// it is), with every signal blocked; false with the system's reason in why
// when no thread could be made (thread is then left as it was).
QUAR_API bool start_quiet_thread(std::thread &thread, const char *name, std::function<void()> body, std::string &why);

// Every signal blocked in this thread while it lives: the threads that a
// library starts meanwhile inherit the mask.
class QUAR_API SignalsBlocked {
 public:
  SignalsBlocked();
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked &) = delete;
  SignalsBlocked &operator=(const SignalsBlocked &) = delete;

 private:
  sigset_t old_;
};

} // namespace quar_core

#endif // QUAR_HOST_CORE_QUIET_THREAD_H
