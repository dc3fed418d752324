// The operator commands built into the host (private to libquar).
#ifndef QUAR_HOST_BUILTIN_COMMANDS_H
#define QUAR_HOST_BUILTIN_COMMANDS_H

namespace quar_runtime {

// Registers "core show help", "module show", "device show", "core set
// debug" and "sensor discover" as host entries. False when any of them
// could not be registered (the others are).
bool builtin_commands_register();

// Removes them again.
void builtin_commands_unregister();

} // namespace quar_runtime

#endif // QUAR_HOST_BUILTIN_COMMANDS_H
