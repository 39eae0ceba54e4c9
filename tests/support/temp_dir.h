// SPDX-License-Identifier: Apache-2.0
// A directory of a test's own under /tmp, removed with everything in it when
// the test's fixture goes.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace support {

class TempDir {
 public:
  // "/tmp/qrm710-WHAT-XXXXXX"; throws std::system_error when it cannot be made.
  explicit TempDir(const std::string& what) {
    std::string name = "/tmp/qrm710-" + what + "-XXXXXX";
    if (mkdtemp(name.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "cannot make a directory for the test");
    dir_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace support
