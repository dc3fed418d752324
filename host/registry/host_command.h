// A command entry of the host's own (not a module's): its handler sets the
// command and usage at QUAR_CLI_INIT; the slots the registry fills start
// empty.
#ifndef QUAR_HOST_REGISTRY_HOST_COMMAND_H
#define QUAR_HOST_REGISTRY_HOST_COMMAND_H

#include "quar/cli.h"

namespace quar_registry {

constexpr quar_cli_entry host_entry(const char *summary, quar_cli_handler_fn handler)
{
  return {.command_words = {},
          .summary = summary,
          .usage = nullptr,
          .inuse = 0,
          .module = nullptr,
          .command = nullptr,
          .handler = handler,
          .registered = 0,
          .host_private = nullptr};
}

} // namespace quar_registry

#endif // QUAR_HOST_REGISTRY_HOST_COMMAND_H
