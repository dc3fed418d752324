// Who runs an operator command: the control socket names the peer's user
// for the commands it runs; elsewhere (the owning console, -x in this
// process) it is the user this process runs as. Commands that change
// something record the name with what they did.
#ifndef QUAR_HOST_REGISTRY_COMMAND_ACTOR_H
#define QUAR_HOST_REGISTRY_COMMAND_ACTOR_H

#include <string>
#include <sys/types.h>

namespace quar_registry {

// The user name of uid ("uid N" when it has none).
std::string user_name_of(uid_t uid);

// For its lifetime, the commands run on this thread are run by name.
class CommandActor {
 public:
  explicit CommandActor(std::string name);
  ~CommandActor();
  CommandActor(const CommandActor &) = delete;
  CommandActor &operator=(const CommandActor &) = delete;

 private:
  std::string previous_;
};

// Who runs the command on this thread.
std::string command_actor();

} // namespace quar_registry

#endif // QUAR_HOST_REGISTRY_COMMAND_ACTOR_H
