// Replays fuzz inputs without libFuzzer: every regular file of each folder
// (or each file) named on the command line goes through
// LLVMFuzzerTestOneInput once. Exit status 0 when all ran, 1 when an
// argument could not be read or none was given.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool replay_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
  return true;
}

bool replay(const std::string &path, size_t *count)
{
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    return false;
  if (!S_ISDIR(st.st_mode)) {
    ++*count;
    return replay_file(path);
  }
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr)
    return false;
  std::vector<std::string> names;
  while (const dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.')
      names.emplace_back(entry->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  bool ok = true;
  for (const std::string &name : names) {
    const std::string file = path + "/" + name;
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      ++*count;
      if (!replay_file(file)) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        ok = false;
      }
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER|FILE...\n", argv[0]);
    return 1;
  }
  bool ok = true;
  size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    if (!replay(argv[i], &count)) {
      std::fprintf(stderr, "cannot replay %s\n", argv[i]);
      ok = false;
    }
  }
  std::printf("replayed %zu inputs\n", count);
  return ok && count > 0 ? 0 : 1;
}
