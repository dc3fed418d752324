/*
 * quar host API: operator commands.
 *
 * A module registers an array of command entries. The host first calls each
 * handler with QUAR_CLI_INIT, when the handler stores its command text
 * ("sensor probe pathfinder") in command and its usage in usage; with
 * QUAR_CLI_GENERATE for completion; and with QUAR_CLI_HANDLER to run the
 * command, passing every typed word. The handler writes its output with
 * quar_cli to args->fd and returns QUAR_CLI_SUCCESS, QUAR_CLI_SHOWUSAGE (the
 * host then prints the usage) or QUAR_CLI_FAILURE.
 *
 * Completion: once every word of a handler's command is typed, the console
 * asks it with QUAR_CLI_GENERATE. args->argv then holds the words typed,
 * the last one being the word under completion (maybe empty), and args->fd
 * is -1. The handler returns QUAR_CLI_SUCCESS (nothing to offer) or a text
 * allocated by the host's allocator (quar_strdup) with its candidates for
 * that word, one per line; the host frees it.
 */
#ifndef QUAR_CLI_H
#define QUAR_CLI_H

#include "quar/api.h"

QUAR_BEGIN_DECLS

/* Request codes. */
#define QUAR_CLI_INIT (-2)
#define QUAR_CLI_GENERATE (-3)
#define QUAR_CLI_HANDLER 0

/* Handler results. */
#define QUAR_CLI_SUCCESS ((char *)0)
#define QUAR_CLI_SHOWUSAGE ((char *)1)
#define QUAR_CLI_FAILURE ((char *)2)

#define QUAR_CLI_MAX_WORDS 16

struct quar_module;

/* What a handler receives. The words are the host's; a handler may cut a
 * word in place but not free it. */
struct quar_cli_args {
  int fd;      /* where quar_cli writes the output */
  int argc;    /* number of words */
  char **argv; /* the words typed */
};

struct quar_cli_entry;
typedef char *(*quar_cli_handler_fn)(struct quar_cli_entry *entry, int request, struct quar_cli_args *args);

struct quar_cli_entry {
  const char *command_words[QUAR_CLI_MAX_WORDS]; /* unused by entries that give command text */
  const char *summary;                           /* one line for "core show help" */
  const char *usage;                             /* set by the handler at QUAR_CLI_INIT */
  int inuse;                                     /* host: handlers of this entry running now */
  struct quar_module *module;                    /* host: the registering module */
  const char *command;                           /* set by the handler at QUAR_CLI_INIT */
  quar_cli_handler_fn handler;
  int registered;      /* host: non-zero while registered */
  void *host_private;  /* host: its parsed copy of the command words */
};

/* Registers count entries of module (NULL for the host's own), calling each
 * handler with QUAR_CLI_INIT first. An entry whose handler leaves command
 * unset is refused. Returns 0, or -1 when any entry was refused. */
QUAR_API int __quar_cli_register_multiple(struct quar_cli_entry *entries, int count, struct quar_module *module);

/* Removes count entries, waiting for running handlers of them to return.
 * Returns 0, or -1 when any entry was not registered. */
QUAR_API int quar_cli_unregister_multiple(struct quar_cli_entry *entries, int count);

/* Writes formatted output to the descriptor fd. */
QUAR_API void quar_cli(int fd, const char *format, ...) QUAR_PRINTF(2, 3);

/*
 * Runs one command line on behalf of an operator, writing its output to fd:
 * the words are matched against every registered command (the longest
 * command whose words all match the first typed words wins). Returns 0 when
 * a handler ran and succeeded, 1 when it asked for its usage (printed), 2
 * for a failure, -1 for an unknown command (reported, naming "core show
 * help"); an empty line does nothing and returns 0.
 */
QUAR_API int quar_cli_command(int fd, const char *line);

/* Calls fn for every registered entry, in command order. */
QUAR_API void quar_cli_foreach(void (*fn)(const struct quar_cli_entry *entry, void *data), void *data);

QUAR_END_DECLS

#endif /* QUAR_CLI_H */
