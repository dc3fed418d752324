// Who runs an operator command.
#include "registry/command_actor.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace quar_registry {

namespace {

// Empty while no CommandActor names a user on this thread.
thread_local std::string t_actor;

} // namespace

std::string user_name_of(uid_t uid)
{
  struct passwd entry{};
  struct passwd *found = nullptr;
  std::vector<char> buffer(16384);
  // A failed lookup, such as an entry too large for the buffer, falls through to the number.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
      *found->pw_name)
    return found->pw_name;
  return "uid " + std::to_string(uid);
}

// The outer name is saved before being replaced, so nested actors must end in reverse order.
CommandActor::CommandActor(std::string name) : previous_(std::move(t_actor)) { t_actor = std::move(name); }

CommandActor::~CommandActor() { t_actor = std::move(previous_); }

std::string command_actor() { return t_actor.empty() ? user_name_of(::geteuid()) : t_actor; }

} // namespace quar_registry
