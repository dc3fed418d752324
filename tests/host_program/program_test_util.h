// Helpers of the host runtime tests: output capture and temporary folders.
#ifndef QUARTEST_PROGRAM_TEST_UTIL_H
#define QUARTEST_PROGRAM_TEST_UTIL_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quartest {

// A descriptor whose written bytes can be read back (an anonymous memory
// file: unique per test, nothing on disk).
class OutputCapture {
public:
  OutputCapture() : fd_(::memfd_create("quar-test-output", MFD_CLOEXEC)) {}
  ~OutputCapture()
  {
    if (fd_ >= 0)
      ::close(fd_);
  }
  OutputCapture(const OutputCapture &) = delete;
  OutputCapture &operator=(const OutputCapture &) = delete;

  int fd() const { return fd_; }

  // Everything written so far.
  std::string text() const
  {
    std::string all;
    char chunk[4096];
    off_t at = 0;
    for (;;) {
      ssize_t n = ::pread(fd_, chunk, sizeof(chunk), at);
      if (n <= 0)
        break;
      all.append(chunk, static_cast<size_t>(n));
      at += n;
    }
    return all;
  }

  // Forgets what was written.
  void clear()
  {
    if (::ftruncate(fd_, 0) == 0)
      ::lseek(fd_, 0, SEEK_SET);
  }

private:
  int fd_;
};

// A fresh folder under the system's temporary folder, removed with its
// contents at the end of the scope.
class TempDir {
public:
  TempDir()
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "quar-test-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()))
      path_ = name.data();
  }
  ~TempDir()
  {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }

  // Writes a file in the folder and returns its path.
  std::string write(const std::string &name, const std::string &content) const
  {
    std::string file = path_ + "/" + name;
    std::ofstream out(file, std::ios::binary);
    out << content;
    return file;
  }

private:
  std::string path_;
};

} // namespace quartest

#endif // QUARTEST_PROGRAM_TEST_UTIL_H
