// Per-test temporary folders and small file helpers shared by the tests.
#ifndef QUAR_TEST_TEMP_DIR_H
#define QUAR_TEST_TEMP_DIR_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quartest {

// A fresh folder under the system's temporary folder, removed with its files
// at the end unless KEEP_E2E_DIRS is set (to look at what a test left).
class TempDir {
public:
  explicit TempDir(const char *prefix = "quar-test")
  {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()))
      path_ = name.data();
  }
  ~TempDir()
  {
    if (!path_.empty() && !std::getenv("KEEP_E2E_DIRS")) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

  // Writes a file in the folder and returns its path.
  std::string write(const std::string &name, const std::string &content) const
  {
    std::string path = file(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path;
  }

private:
  std::string path_;
};

inline std::string read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::string &path, const std::string &text)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Lines of text without their LF; an unterminated tail is a line too.
inline std::vector<std::string> split_lines(const std::string &text)
{
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

} // namespace quartest

#endif // QUAR_TEST_TEMP_DIR_H
