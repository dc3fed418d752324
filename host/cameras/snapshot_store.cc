// Snapshot pictures on disk.
#include "cameras/snapshot_store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "core/write_all.h"

namespace quar_cameras {

namespace {

// The fixed-width year-first text sorts in date order, which snapshot_retention relies on when it
// compares folder names as strings.
std::string utc_date(int64_t ms)
{
  time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  gmtime_r(&seconds, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// mkdir -p of root/relative's folders (root itself too).
bool make_folders(const std::string &root, const std::string &relative, std::string &why)
{
  // EEXIST counts as success, so repeated calls and writers making the same folder at once both
  // pass.
  auto make = [&](const std::string &p) {
    if (::mkdir(p.c_str(), 0750) == 0 || errno == EEXIST)
      return true;
    why = "cannot make the folder '" + p + "': " + std::strerror(errno);
    return false;
  };
  // The root, component by component.
  for (size_t i = 1; i <= root.size(); ++i)
    if (i == root.size() || root[i] == '/')
      if (!make(root.substr(0, i)))
        return false;
  // For "cam/2026-12-25/x.jpg" this makes root/cam, then root/cam/2026-12-25. What follows the
  // last slash is the file's name and is not made.
  for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1))
    if (!make(root + "/" + relative.substr(0, slash)))
      return false;
  return true;
}

} // namespace

std::string path_component(const std::string &name)
{
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // The test is per byte, so a two-byte UTF-8 letter becomes "__".
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_';
    out += keep ? c : '_';
  }
  // An empty name becomes "_" and ".." becomes "_..", so the result cannot mean the folder itself
  // or its parent.
  if (out.empty() || out[0] == '.')
    out.insert(out.begin(), '_');
  // Cut after the underscore is put in front, so the limit holds for the final name. Long names
  // that differ only past the cut give the same component.
  if (out.size() > 128)
    out.resize(128);
  return out;
}

std::string snapshot_camera_folder(const std::string &camera) { return path_component(camera); }

std::string snapshot_folder_clash(const std::string &camera, const std::string &other)
{
  const std::string folder = snapshot_camera_folder(camera);
  if (other.empty())
    return folder == "snapshots.jsonl" ? "its snapshot folder would be the snapshot log's name 'snapshots.jsonl'"
                                       : "";
  // A camera does not clash with itself, but "cam 1" and "cam_1" do: both give the folder "cam_1".
  if (other == camera || snapshot_camera_folder(other) != folder)
    return "";
  return "its pictures would share the snapshot folder '" + folder + "' with camera '" + other + "'";
}

std::string snapshot_relative_path(const std::string &camera, int64_t event_ms, const std::string &key)
{
  time_t seconds = static_cast<time_t>(event_ms / 1000);
  struct tm tm {};
  gmtime_r(&seconds, &tm);
  char time_text[64];
  // An event at 1500 ms gives "000001.500"; the fixed width keeps a day's names in time order.
  std::snprintf(time_text, sizeof time_text, "%02d%02d%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(event_ms % 1000));
  // Both outer parts pass through path_component, so the path has exactly two slashes.
  // snapshot_write counts on the four-character ending.
  return path_component(camera) + "/" + utc_date(event_ms) + "/" + time_text + "_" + path_component(key) + ".jpg";
}

namespace {

// An unnamed file in folder (O_TMPFILE), or where the file system has none
// a name of its own (mkostemp): never a name another writer could share.
int open_temporary(const std::string &folder, const std::string &base, std::string &temporary)
{
  temporary.clear();
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0640);
  // These three errors mean O_TMPFILE is not supported here. Any other failure, such as a full
  // disk, is returned with errno intact for the caller's message.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
    return fd;
  // The base includes the folder, so the temporary lies beside its final name; a hard link cannot
  // cross file systems.
  std::string name = base + ".tmp.XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0)
    return -1;
  temporary = name;
  // mkostemp makes the file 0600, so the mode is set here.
  if (::fchmod(fd, 0640) != 0) {
    // close and unlink may change errno, which the caller turns into its message.
    const int saved = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    errno = saved;
    return -1;
  }
  return fd;
}

// Gives the written file the name path; fails with EEXIST when it is taken.
bool name_file(int fd, const std::string &temporary, const std::string &path)
{
  if (!temporary.empty())
    return ::link(temporary.c_str(), path.c_str()) == 0;
  // Following the descriptor's /proc link gives the unnamed file its first name without a special
  // capability.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return true;
  // EEXIST has to reach snapshot_write, which then tries the next number.
  if (errno != ENOENT)
    return false;
  // No /proc: the file's descriptor itself (needs CAP_DAC_READ_SEARCH).
  return ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
}

} // namespace

bool snapshot_write(const std::string &root, std::string &relative, const std::string &data, std::string &why)
{
  if (!make_folders(root, relative, why))
    return false;
  // The caller must pass a path ending in a four-character extension, as snapshot_relative_path
  // builds it.
  const std::string base = relative.substr(0, relative.size() - 4); // without ".jpg"
  const std::string full_base = root + "/" + base;
  const size_t slash = full_base.rfind('/');
  const std::string folder = full_base.substr(0, slash);
  std::string temporary;
  int fd = open_temporary(folder, full_base, temporary);
  if (fd < 0) {
    why = "cannot create a file in '" + folder + "': " + std::strerror(errno);
    return false;
  }
  // Also run after success: the picture then has its own link, so closing the descriptor and
  // removing the temporary name leave it in place.
  auto discard = [&] {
    ::close(fd);
    if (!temporary.empty())
      ::unlink(temporary.c_str());
  };
  quar_core::WritePolicy policy;
  // Synced before it is named, so the final name does not appear on data that failed to reach the
  // disk.
  const bool written = quar_core::write_all(fd, data.data(), data.size(), policy) && ::fsync(fd) == 0;
  if (!written) {
    const int write_errno = errno;
    discard();
    why = "cannot write a picture in '" + folder + "': " + std::strerror(write_errno);
    return false;
  }
  // A link refuses an existing name, so a picture is never replaced.
  for (int n = 1; n < 1000; ++n) {
    // The names tried are "X.jpg", "X-2.jpg" and so on up to "X-999.jpg".
    std::string name = n == 1 ? base + ".jpg" : base + "-" + std::to_string(n) + ".jpg";
    if (name_file(fd, temporary, root + "/" + name)) {
      discard();
      relative = name;
      return true;
    }
    if (errno != EEXIST) {
      // The message is built before discard, which may change errno.
      why = "cannot name '" + root + "/" + name + "': " + std::strerror(errno);
      discard();
      return false;
    }
  }
  discard();
  why = "too many pictures named '" + base + "'";
  return false;
}

int64_t snapshot_free_bytes(const std::string &root)
{
  // The folder is made at the first picture: until then its nearest
  // existing parent tells the file system.
  std::string path = root.empty() ? "." : root;
  struct statvfs st {};
  while (::statvfs(path.c_str(), &st) != 0) {
    size_t slash = path.find_last_of('/');
    // Only a missing path is worth climbing from, and "/" and "." have no parent left to try, so
    // the loop ends.
    if (errno != ENOENT || path == "/" || path == ".")
      return -1;
    // "/a/b" goes to "/a", then "/"; a bare "pics" goes to ".".
    path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

size_t snapshot_retention(const std::string &root, const std::string &camera, long max_age_days, int64_t now_ms)
{
  // Zero or a negative age turns deletion off.
  if (max_age_days <= 0)
    return 0;
  const std::string folder = root + "/" + path_component(camera);
  // A date folder older than the cutoff's date holds only older pictures.
  const std::string cutoff = utc_date(now_ms - static_cast<int64_t>(max_age_days) * 86400000);
  DIR *dir = ::opendir(folder.c_str());
  if (!dir)
    return 0;
  std::vector<std::string> old_days;
  while (dirent *e = ::readdir(dir)) {
    std::string name = e->d_name;
    // With now on 2026-12-25 and 7 days, the cutoff is "2026-12-18": that folder stays and
    // "2026-12-17" goes. Names are gathered first, so the folder is not changed while it is being
    // read.
    if (name.size() == 10 && name[4] == '-' && name[7] == '-' && name < cutoff)
      old_days.push_back(name);
  }
  ::closedir(dir);
  size_t deleted = 0;
  for (const std::string &day : old_days) {
    const std::string path = folder + "/" + day;
    DIR *d = ::opendir(path.c_str());
    if (!d)
      continue;
    std::vector<std::string> files;
    while (dirent *e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        files.push_back(e->d_name);
    ::closedir(d);
    // rmdir removes only an empty folder, so one with an entry that could not be deleted stays and
    // is tried again at the next call.
    for (const std::string &f : files)
      if (::unlink((path + "/" + f).c_str()) == 0)
        ++deleted;
    ::rmdir(path.c_str());
  }
  return deleted;
}

} // namespace quar_cameras
