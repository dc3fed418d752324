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

#include "temp_dir.h"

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


} // namespace quartest

#endif // QUARTEST_PROGRAM_TEST_UTIL_H
