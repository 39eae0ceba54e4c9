// SPDX-License-Identifier: Apache-2.0
#include "probe/settings_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include <json/reader.h>

namespace {

// Settings are a few lines; anything past this is not a settings file
// (/dev/zero would otherwise be read until memory runs out).
constexpr std::size_t size_limit = 1 << 20;
// A pipe (--settings <(...)) may take a moment to be written; a FIFO that
// never ends must not hold the probe for ever.
constexpr auto pipe_wait = std::chrono::seconds(2);

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, static_cast<int>(left.count())) >= 0 || errno == EINTR;
}

// Opened without blocking, so that a FIFO nobody writes cannot hang the open;
// only regular files and pipes are read, each to the size limit at most.
bool read_bounded(const std::string& path, std::string& text, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot read settings file " + path + ": " + std::strerror(errno);
    return false;
  }
  const FdCloser closer{fd};
  struct stat status {};
  if (fstat(fd, &status) != 0 || !(S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode))) {
    error = "settings file " + path + " is not a regular file";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + pipe_wait;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.size() > size_limit) {
        error = "settings file " + path + " is larger than 1 MiB";
        return false;
      }
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (!wait_readable(fd, deadline)) {
        error = "settings file " + path + ": no end of the text within 2 s";
        return false;
      }
    } else {
      error = "cannot read settings file " + path + ": " + std::strerror(errno);
      return false;
    }
  }
  if (text.empty() && S_ISFIFO(status.st_mode)) {
    error = "settings file " + path + ": nothing to read (a FIFO nobody writes?)";
    return false;
  }
  return true;
}

// The reader's message spans several lines; a probe error is one.
std::string one_line(const std::string& message) {
  std::string why;
  for (char c : message) {
    if (c == '\n' || c == '*') c = ' ';
    if (c != ' ' || (!why.empty() && why.back() != ' ')) why += c;
  }
  while (!why.empty() && why.back() == ' ') why.pop_back();
  return why.substr(0, 200);
}

// One JSON document and nothing after it. JsonCpp stops at a NUL byte as if
// the text ended there, so a NUL is refused before it parses.
bool parse(const std::string& text, Json::Value& settings, std::string& why) {
  const std::size_t nul = text.find('\0');
  if (nul != std::string::npos) {
    why = "a NUL byte at offset " + std::to_string(nul);
    return false;
  }
  Json::CharReaderBuilder builder;
  builder["failIfExtra"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    if (reader->parse(text.data(), text.data() + text.size(), &settings, &why)) return true;
    why = one_line(why);
  } catch (const std::exception& e) {
    why = std::string("nested too deep (") + e.what() + ")";  // past the reader's stack limit
  }
  return false;
}

}  // namespace

bool read_settings_file(const std::string& path, Json::Value& settings, std::string& error) {
  std::string text;
  if (!read_bounded(path, text, error)) return false;
  std::string why;
  if (!parse(text, settings, why)) {
    error = path + " is not JSON: " + why;
    return false;
  }
  if (!settings.isObject()) {
    error = path + " does not hold a JSON object";
    return false;
  }
  return true;
}
