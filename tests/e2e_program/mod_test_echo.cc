// mod_test_echo: a module built only for tests. It registers the device
// interface "TestEcho" and the command "test echo".
//
// TestEcho device attributes:
//   TURNS   the loop returns after this many turns (10 ms each); 0 or
//           missing: it runs until stopped
//   RESULT  what the loop returns (default 0)
//   INIT    "fail" makes init fail
//   INIT_FAILS_WHILE  init fails while the file of this path exists
//   IGNORE_STOP_MS  the loop goes on this long after a stop (a slow device)
// The module logs "TestEcho 'ID': run N starts" at every loop run, so that
// restarts can be counted in the log.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "quar/quar.h"

namespace {

// Loading the shared object runs a constructor that hands module_info to the host, whose load
// callback then registers the device interface and the console command. For a device, echo_init
// allocates an EchoSensor that the loop, stop and destroy callbacks get back as an untyped
// pointer. The loop and stop meet only in the atomic flag, which nothing here clears again. The
// run count lives in the sensor too, so it goes on over repeated loops and starts afresh with a
// new init.
struct EchoSensor {
  const char *id;
  std::atomic<int> stop;
  long turns;
  long ignore_stop_ms;
  int result;
  int runs;
};

// The fallback covers only a missing attribute: text without leading digits gives 0, and "12abc"
// gives 12.
long attribute_number(quar_category *attributes, const char *name, long fallback)
{
  const char *text = quar_variable_find(attributes, name);
  return text ? std::strtol(text, nullptr, 10) : fallback;
}

void sleep_ms(long ms)
{
  // tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns.
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

int echo_init(quar_category *attributes, const char *device_id, void **sensor)
{
  const char *init = quar_variable_find(attributes, "INIT");
  if (init && std::strcmp(init, "fail") == 0) {
    quar_log(QUAR_LOG_WARNING, "mod_test_echo.cc", __LINE__, __func__, "TestEcho '%s': init fails on request\n",
             device_id);
    return -1;
  }
  // Looked up afresh at every init, so a test can delete the file and let a later init succeed.
  const char *fails_while = quar_variable_find(attributes, "INIT_FAILS_WHILE");
  if (fails_while && access(fails_while, F_OK) == 0) {
    quar_log(QUAR_LOG_WARNING, "mod_test_echo.cc", __LINE__, __func__, "TestEcho '%s': init fails while %s exists\n",
             device_id, fails_while);
    return -1;
  }
  // stop and runs are not set below; they rely on this memory being zeroed.
  auto s = static_cast<EchoSensor *>(quar_calloc(1, sizeof(EchoSensor)));
  if (!s)
    return -1;
  // Only the pointer is kept, so the ID string must outlive the sensor: the loop and destroy still
  // print it.
  s->id = device_id;
  s->turns = attribute_number(attributes, "TURNS", 0);
  s->result = static_cast<int>(attribute_number(attributes, "RESULT", 0));
  s->ignore_stop_ms = attribute_number(attributes, "IGNORE_STOP_MS", 0);
  quar_log(QUAR_LOG_NOTICE, "mod_test_echo.cc", __LINE__, __func__, "TestEcho '%s': init, sensor debug %s\n",
           device_id, (quar_options & QUAR_OPT_SENSOR_DEBUG) ? "on" : "off");
  *sensor = s;
  return 0;
}

// Returns RESULT when the turns run out and 0 after a stop. With TURNS 3 it ticks three times,
// about 30 ms, and returns at the fourth check.
int echo_loop(void *sensor, quar_tick_fn tick, void *tick_data)
{
  auto s = static_cast<EchoSensor *>(sensor);
  int run = ++s->runs;
  quar_log(QUAR_LOG_NOTICE, "mod_test_echo.cc", __LINE__, __func__, "TestEcho '%s': run %d starts\n", s->id, run);
  for (long turn = 0; !s->stop.load(); ++turn) {
    if (s->turns > 0 && turn >= s->turns)
      return s->result;
    tick(0, tick_data);
    sleep_ms(10);
  }
  // Reached only through a stop. It sleeps in whole 10 ms steps without ticking, so 25 means three
  // sleeps, 30 ms.
  for (long waited = 0; waited < s->ignore_stop_ms; waited += 10)
    sleep_ms(10);
  return 0;
}

// Sets the flag and returns without waiting; the loop notices it at its next turn check.
void echo_stop(void *sensor) { static_cast<EchoSensor *>(sensor)->stop = 1; }

// Frees the sensor, so neither the loop nor stop may use it afterwards.
void echo_destroy(void *sensor)
{
  auto s = static_cast<EchoSensor *>(sensor);
  quar_log(QUAR_LOG_NOTICE, "mod_test_echo.cc", __LINE__, __func__, "TestEcho '%s': destroyed after %d runs\n",
           s->id, s->runs);
  quar_free(s);
}

// Answers for any endpoint except port 0.
quar_discovery_item *echo_probe(quar_category *variables, char **error)
{
  const char *host = quar_variable_find(variables, "host");
  const char *port = quar_variable_find(variables, "port");
  // The port is compared as text, so "00" would pass.
  if (!host || !port || std::strcmp(port, "0") == 0) {
    *error = quar_strdup("Nothing listens there");
    return nullptr;
  }
  quar_discovery_item *item = quar_discovery_item_alloc();
  if (!item)
    return nullptr;
  quar_string_field_set(item, interface_name, "TestEcho");
  quar_string_field_set(item, model, "echo-1");
  quar_variable_append(item->attrs, quar_variable_new("host", host, ""));
  quar_variable_append(item->attrs, quar_variable_new("port", port, ""));
  return item;
}

quar_device_interface echo_interface = {
    .kind = QUAR_DEVICE_KIND_SENSOR,
    .name = "TestEcho",
    .reserved0 = nullptr,
    .probe = echo_probe,
    .init = echo_init,
    .loop = echo_loop,
    .set_option = nullptr,
    .get_aux = nullptr,
    .stop = echo_stop,
    .destroy = echo_destroy,
    .reserved1 = nullptr,
};

// One handler serves several requests: INIT fills in the command words and usage, HANDLER prints,
// and others succeed without doing anything.
char *echo_command(quar_cli_entry *entry, int request, quar_cli_args *args)
{
  if (request == QUAR_CLI_INIT) {
    entry->command = "test echo";
    entry->usage = "Usage: test echo <word>...\n       Prints the words.\n";
    return QUAR_CLI_SUCCESS;
  }
  if (request != QUAR_CLI_HANDLER)
    return QUAR_CLI_SUCCESS;
  // argc counts the command's own two words, so "test echo hi" has 3 and the words to print start
  // at index 2.
  if (args->argc < 3)
    return QUAR_CLI_SHOWUSAGE;
  for (int i = 2; i < args->argc; ++i)
    quar_cli(args->fd, "%s%s", args->argv[i], i + 1 < args->argc ? " " : "\n");
  return QUAR_CLI_SUCCESS;
}

quar_cli_entry echo_entries[] = {
    {.command_words = {},
     .summary = "Print the words",
     .usage = nullptr,
     .inuse = 0,
     .module = nullptr,
     .command = nullptr,
     .handler = echo_command,
     .registered = 0,
     .host_private = nullptr},
};

// Declared early because module_info needs their addresses, while load_module itself reads
// module_info.
int load_module();
int unload_module();

quar_module_info module_info = {
    .self = nullptr,
    .load = load_module,
    .reload = nullptr,
    .unload = unload_module,
    .name = "mod_test_echo",
    .description = "Echo test module",
    .flags = QUAR_MODFLAG_LOAD_ORDER,
    .build_options_digest = "00000000000000000000000000000000",
    .load_priority = 20,
    .depends_on = "extconfig",
    .optional_modules = nullptr,
    .enhances = nullptr,
    .reserved1 = nullptr,
    .reserved2 = nullptr,
    .reserved3 = nullptr,
    .reserved4 = nullptr,
    .trailing_code = QUAR_MODULE_TRAILER,
};

quar_optional_fn still_image_binding;
int still_image_stub() { return 0; }

int load_module()
{
  quar_device_interface_register(&echo_interface);
  __quar_cli_register_multiple(echo_entries, 1, module_info.self);
  return 0;
}

// Undoes load_module in reverse order; the entry count must match the one used there.
int unload_module()
{
  quar_cli_unregister_multiple(echo_entries, 1);
  quar_device_interface_unregister(&echo_interface);
  return 0;
}

__attribute__((constructor)) void register_module()
{
  quar_module_register(&module_info);
  quar_optional_api_use("quar_device_still_image_impl", &still_image_binding,
                        reinterpret_cast<quar_optional_fn>(still_image_stub), "mod_test_echo");
}

// Runs as the shared object is unloaded, withdrawing the pointers to its static data before that
// memory goes away.
__attribute__((destructor)) void unregister_module()
{
  quar_optional_api_unuse("quar_device_still_image_impl", &still_image_binding, "mod_test_echo");
  quar_module_unregister(&module_info);
}

} // namespace
