// SPDX-License-Identifier: Apache-2.0
#include "tests/support/stdout_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace support {
namespace {

// What the stream and stdio hold back goes where it was meant to go before
// the descriptor moves.
void flush_all() {
  std::cout.flush();
  std::fflush(stdout);
}

}  // namespace

StdoutCapture::StdoutCapture() : pass_on_(true) {
  std::FILE* file = std::tmpfile();
  // The duplicate keeps the unnamed file open after fclose; if tmpfile or the duplication fails,
  // begin gets -1 and redirects nothing.
  begin(file != nullptr ? ::fcntl(::fileno(file), F_DUPFD_CLOEXEC, 0) : -1);
  if (file != nullptr) std::fclose(file);
}

StdoutCapture::StdoutCapture(const char* path) { begin(::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)); }

void StdoutCapture::begin(int target) {
  target_ = target;
  if (target_ >= 0) {
    flush_all();
    saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved_ >= 0 && ::dup2(target_, STDOUT_FILENO) >= 0) return;
  }
  // Output stays where it was; text() then reads nothing.
  std::perror("stdout capture");
  if (saved_ >= 0) ::close(saved_);
  saved_ = -1;
}

StdoutCapture::~StdoutCapture() {
  // Read before end() closes the file, written once descriptor 1 is back; after release(), saved_
  // is -1, so nothing is passed on twice.
  const std::string caught = pass_on_ && saved_ >= 0 ? text() : std::string();
  end();
  if (!caught.empty()) std::fwrite(caught.data(), 1, caught.size(), stdout);
}

std::string StdoutCapture::release() {
  std::string caught = text();
  end();
  return caught;
}

void StdoutCapture::end() {
  flush_all();
  if (saved_ >= 0) {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  if (target_ >= 0) ::close(target_);
  // Cleared so that the destructor's end() after release() closes neither descriptor again.
  saved_ = -1;
  target_ = -1;
}

std::string StdoutCapture::text() const {
  flush_all();
  std::string text;
  char chunk[4096];
  for (off_t at = 0; target_ >= 0;) {
    // pread leaves the offset shared with descriptor 1 alone, so later output still lands at the
    // end; 5000 bytes come as 4096, then 904, then 0 stops the loop.
    const ssize_t got = ::pread(target_, chunk, sizeof chunk, at);
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
    at += got;
  }
  return text;
}

}  // namespace support
