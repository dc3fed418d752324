// Loading and unloading the modules of a folder.
#include "runtime/module_loader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "registry/host_journal.h"
#include "registry/module_registry.h"
#include "core/host_log.h"
#include "core/loaded_text.h"
#include "core/text_parts.h"
#include "core/error_text.h"

namespace {

// Opens the shared libraries of a folder, gathers the descriptors they register while being
// opened, and calls their load functions in dependency order. quar_modules_load_dir takes the
// mutex of the one shared Loader and hands over to load_dir, which works in passes: open, check
// names and dependencies, then load. Once libraries are being opened, a failure goes through
// roll_back, which cuts both lists of the Loader back to the sizes noted at the start.
// quar_modules_unload_all is the same roll back with both sizes at zero.
struct Library {
  std::string path;
  void *handle;
};

struct Loader {
  std::mutex mutex;                  // one load or unload at a time
  std::vector<Library> libraries;    // in opening order
  std::vector<quar_module *> loaded; // in load order
};

// The instance is never deleted, so process exit by itself neither unloads a module nor closes a
// library; that takes quar_modules_unload_all.
Loader &loader()
{
  static Loader *instance = new Loader;
  return *instance;
}

using quar_core::trim;

// Splits depends_on at the commas and drops empty pieces; a null list means no dependencies.
// "a,,b" gives "a" from 0 to 1, an empty piece at 2 that is dropped, then "b" from 3 to the end.
std::vector<std::string> dependencies(const quar_module_info *info)
{
  std::vector<std::string> names;
  if (!info->depends_on)
    return names;
  std::string all = info->depends_on;
  size_t start = 0;
  while (start <= all.size()) {
    size_t comma = all.find(',', start);
    if (comma == std::string::npos)
      comma = all.size();
    std::string name = trim(all.substr(start, comma - start));
    if (!name.empty())
      names.push_back(name);
    start = comma + 1;
  }
  return names;
}

bool ordered(const quar_module *m) { return (m->info->flags & QUAR_MODFLAG_LOAD_ORDER) != 0; }

// Load order: ordered modules by priority, then the others; ties by name.
bool loads_before(const quar_module *a, const quar_module *b)
{
  if (ordered(a) != ordered(b))
    return ordered(a);
  // Both sides have the same flag here, so priority counts between ordered modules only. Ordered 5
  // comes before ordered 10, and both come before an unordered module, whatever its priority.
  if (ordered(a) && a->info->load_priority != b->info->load_priority)
    return a->info->load_priority < b->info->load_priority;
  return a->name < b->name;
}

// The *.so files of dir, sorted by name; false when dir cannot be read.
bool list_libraries(const std::string &dir, std::vector<std::string> &paths, std::string &error)
{
  DIR *d = ::opendir(dir.c_str());
  if (!d) {
    error = dir + ": cannot open the module folder: " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  while (struct dirent *entry = ::readdir(d)) {
    std::string name = entry->d_name;
    // The size test also drops a file named just ".so", and keeps the subtraction below from
    // wrapping on shorter names.
    if (name.size() <= 3 || name.compare(name.size() - 3, 3, ".so") != 0)
      continue;
    struct stat st;
    std::string path = dir + "/" + name;
    // stat follows symbolic links, so a link to a regular file counts, while a folder named like a
    // library does not.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      names.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the opening order the same on every run.
  std::sort(names.begin(), names.end());
  for (const std::string &name : names)
    paths.push_back(dir + "/" + name);
  return true;
}

void unload_module(quar_module *m)
{
  quar_host_journal_add("module_unload %s", m->name.c_str());
  // A nonzero result is logged and goes no further, so one unwilling module cannot stop a roll
  // back halfway.
  if (m->registered && m->info->unload) {
    int result = m->info->unload();
    if (result != 0)
      HOST_LOG(QUAR_LOG_WARNING, "Module '%s' (%s): unload returned %d\n", m->name.c_str(), m->file.c_str(),
               result);
  }
}

void close_library(const Library &library)
{
  const int closed = ::dlclose(library.handle);
  quar_core::note_code_changed();
  if (closed != 0) {
    const char *why = ::dlerror();
    HOST_LOG(QUAR_LOG_WARNING, "%s: cannot unload the library: %s\n", library.path.c_str(), why ? why : "?");
  }
}

// Undoes a failed load: unloads the modules loaded and closes the
// libraries opened since the marks, in reverse order.
void roll_back(Loader &l, size_t libraries_mark, size_t loaded_mark)
{
  // Modules go first: their unload functions are code inside the libraries closed below.
  while (l.loaded.size() > loaded_mark) {
    unload_module(l.loaded.back());
    l.loaded.pop_back();
  }
  while (l.libraries.size() > libraries_mark) {
    close_library(l.libraries.back());
    l.libraries.pop_back();
  }
}

bool load_dir(Loader &l, const std::string &dir, std::string &error)
{
  std::vector<std::string> paths;
  if (!list_libraries(dir, paths, error))
    return false;

  const size_t libraries_mark = l.libraries.size();
  const size_t loaded_mark = l.loaded.size();
  std::vector<quar_module *> fresh;

  for (const std::string &path : paths) {
    quar_registry::module_loading_begin(path);
    void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    quar_core::note_code_changed();
    std::vector<quar_module *> registered = quar_registry::module_loading_end();
    if (!handle) {
      const char *why = ::dlerror();
      error = path + ": cannot load the library: " + (why ? why : "unknown error");
      roll_back(l, libraries_mark, loaded_mark);
      return false;
    }
    l.libraries.push_back(Library{path, handle});
    if (registered.empty()) {
      error = path + ": the library registered no module descriptor";
      roll_back(l, libraries_mark, loaded_mark);
      return false;
    }
    for (quar_module *m : registered) {
      if (m->info->trailing_code != QUAR_MODULE_TRAILER) {
        error = path + ": module descriptor '" + m->name + "' has an unknown layout (trailing code " +
                std::to_string(m->info->trailing_code) + ")";
        roll_back(l, libraries_mark, loaded_mark);
        return false;
      }
      if (m->name.empty()) {
        error = path + ": a module descriptor has no name";
        roll_back(l, libraries_mark, loaded_mark);
        return false;
      }
      fresh.push_back(m);
    }
  }

  // Names known to dependencies: the host's own, the modules loaded before
  // and the new ones.
  std::set<std::string> known = {QUAR_BUILTIN_MODULE_NAME};
  for (const quar_module *m : l.loaded)
    known.insert(m->name);
  for (const quar_module *m : fresh) {
    if (!known.insert(m->name).second) {
      error = m->file + ": module '" + m->name + "' is loaded already";
      roll_back(l, libraries_mark, loaded_mark);
      return false;
    }
  }
  for (const quar_module *m : fresh) {
    for (const std::string &dep : dependencies(m->info)) {
      if (!known.count(dep)) {
        error = m->file + ": module '" + m->name + "' depends on '" + dep + "', which is not loaded";
        roll_back(l, libraries_mark, loaded_mark);
        return false;
      }
    }
  }

  // Load in order, each module after those it depends on.
  std::set<std::string> ready = {QUAR_BUILTIN_MODULE_NAME};
  for (const quar_module *m : l.loaded)
    ready.insert(m->name);
  std::vector<quar_module *> pending = fresh;
  while (!pending.empty()) {
    auto next = pending.end();
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      std::vector<std::string> deps = dependencies((*it)->info);
      bool satisfied = std::all_of(deps.begin(), deps.end(), [&](const std::string &d) { return ready.count(d); });
      if (satisfied && (next == pending.end() || loads_before(*it, *next)))
        next = it;
    }
    if (next == pending.end()) {
      error = pending.front()->file + ": module '" + pending.front()->name + "' is part of a dependency cycle";
      roll_back(l, libraries_mark, loaded_mark);
      return false;
    }
    quar_module *m = *next;
    pending.erase(next);
    quar_host_journal_add("module_load %s", m->name.c_str());
    l.loaded.push_back(m);
    int result = m->info->load ? m->info->load() : 0;
    if (result != 0) {
      error = m->file + ": module '" + m->name + "' failed to load (load returned " + std::to_string(result) + ")";
      roll_back(l, libraries_mark, loaded_mark);
      return false;
    }
    ready.insert(m->name);
    HOST_LOG(QUAR_LOG_INFO, "Loaded module '%s' (%s) from %s\n", m->name.c_str(),
             m->info->description ? m->info->description : "", m->file.c_str());
  }
  return true;
}

} // namespace

int quar_modules_load_dir(const char *dir, char *error, size_t error_size)
{
  std::string why;
  bool loaded;
  if (!dir || !*dir) {
    why = "no module folder given";
    loaded = false;
  } else {
    Loader &l = loader();
    // The load functions run under this lock, which is not recursive, so they must not call the
    // functions below that take it.
    std::lock_guard lock(l.mutex);
    loaded = load_dir(l, dir, why);
  }
  if (loaded)
    return 0;
  HOST_LOG(QUAR_LOG_ERROR, "%s\n", why.c_str());
  quar_core::error_text_set(error, error_size, why);
  return -1;
}

void quar_modules_unload_all(void)
{
  Loader &l = loader();
  std::lock_guard lock(l.mutex);
  roll_back(l, 0, 0);
}

size_t quar_modules_loaded_count(void)
{
  Loader &l = loader();
  std::lock_guard lock(l.mutex);
  return l.loaded.size();
}

std::vector<quar_runtime::LoadedModule> quar_runtime::modules_loaded()
{
  Loader &l = loader();
  std::lock_guard lock(l.mutex);
  std::vector<LoadedModule> result;
  for (const quar_module *m : l.loaded)
    result.push_back(LoadedModule{m->name, m->info->description ? m->info->description : "", m->file,
                                  m->info->load_priority, ordered(m)});
  return result;
}
