// Small modules built only for tests, one per variant:
//   VARIANT_ALPHA     mod_test_alpha: loads after mod_test_echo (priority 30,
//                     depends on it), registers the command "test alpha"
//   VARIANT_NODESC    a library that registers no module descriptor
//   VARIANT_BADDEP    mod_test_baddep: depends on a module nobody provides
//   VARIANT_LOADFAIL  mod_test_loadfail: its load returns -1
#include "quar/quar.h"

#if defined(VARIANT_NODESC)

// Default visibility keeps the symbol exported even when the build hides symbols. No constructor
// in this variant calls quar_module_register, so the library opens normally and leaves the loader
// without a descriptor.
extern "C" __attribute__((visibility("default"))) int mod_test_nodesc_answer(void) { return 42; }

#else

namespace {

#if defined(VARIANT_ALPHA)
#define MODULE_NAME "mod_test_alpha"
#define MODULE_PRIORITY 30
// The list has a blank after the comma, unlike the BADDEP one, so loading alpha also covers a
// dependency name with a space before it.
#define MODULE_DEPENDS "extconfig, mod_test_echo"
#define LOAD_RESULT 0
#elif defined(VARIANT_BADDEP)
#define MODULE_NAME "mod_test_baddep"
#define MODULE_PRIORITY 10
#define MODULE_DEPENDS "extconfig,no_such_module"
#define LOAD_RESULT 0
#elif defined(VARIANT_LOADFAIL)
#define MODULE_NAME "mod_test_loadfail"
#define MODULE_PRIORITY 10
#define MODULE_DEPENDS "extconfig"
#define LOAD_RESULT (-1)
#else
#error "no variant chosen"
#endif

char *alpha_command(quar_cli_entry *entry, int request, quar_cli_args *args)
{
  // The entry starts with a null command, so the name and usage set here are what it is found by.
  // The strings are literals in this library and last as long as it stays open.
  if (request == QUAR_CLI_INIT) {
    entry->command = "test alpha";
    entry->usage = "Usage: test alpha\n";
    return QUAR_CLI_SUCCESS;
  }
  if (request == QUAR_CLI_HANDLER)
    quar_cli(args->fd, "alpha\n");
  return QUAR_CLI_SUCCESS;
}

quar_cli_entry entries[] = {
    {.command_words = {},
     .summary = "Say alpha",
     .usage = nullptr,
     .inuse = 0,
     .module = nullptr,
     .command = nullptr,
     .handler = alpha_command,
     .registered = 0,
     .host_private = nullptr},
};

int load_module();
int unload_module();

// self is null here and is read in load_module, so registration passes on whatever it holds at
// load time.
quar_module_info module_info = {
    .self = nullptr,
    .load = load_module,
    .reload = nullptr,
    .unload = unload_module,
    .name = MODULE_NAME,
    .description = "Variant test module",
    .flags = QUAR_MODFLAG_LOAD_ORDER,
    .build_options_digest = "00000000000000000000000000000000",
    .load_priority = MODULE_PRIORITY,
    .depends_on = MODULE_DEPENDS,
    .optional_modules = nullptr,
    .enhances = nullptr,
    .reserved1 = nullptr,
    .reserved2 = nullptr,
    .reserved3 = nullptr,
    .reserved4 = nullptr,
    .trailing_code = QUAR_MODULE_TRAILER,
};

int load_module()
{
  // In the LOADFAIL variant this returns -1 before the command is registered, so a failed load has
  // no entry to take back.
  if (LOAD_RESULT != 0)
    return LOAD_RESULT;
  __quar_cli_register_multiple(entries, 1, module_info.self);
  return 0;
}

int unload_module()
{
  quar_cli_unregister_multiple(entries, 1);
  return 0;
}

// Runs while the library is being opened, before any call to load. This is why the journal shows
// module_register lines ahead of the first module_load.
__attribute__((constructor)) void register_module() { quar_module_register(&module_info); }
__attribute__((destructor)) void unregister_module() { quar_module_unregister(&module_info); }

} // namespace

#endif
