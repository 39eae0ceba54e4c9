// SPDX-License-Identifier: Apache-2.0
#include "probe/json_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <json/writer.h>

#include "probe/write_all.h"

namespace {

int json_fd = -1;

// The 801 text is one line already; its line feed is dropped, and any other
// line break turned into a space, which JSON reads as the same text (a raw
// line break cannot stand inside a JSON string).
std::string one_line(const std::string& text) {
  std::string line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return line.empty() ? "null" : line;
}

}  // namespace

void JsonStream::take_stdout() {
  std::fflush(stdout);
  json_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (json_fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
    throw std::system_error(errno, std::generic_category(), "--json: cannot keep standard output apart");
  // The driver's lines, now on standard error, as they are written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

bool JsonStream::round(const std::string& time, int meter, long long round, bool completed, const std::string& text,
                       const std::string& cause) {
  std::string line = "{\"time\": " + Json::valueToQuotedString(time.c_str()) + ", \"meter\": " + std::to_string(meter) +
                     ", \"round\": " + std::to_string(round) + ", \"status\": " +
                     (completed ? "\"completed\", \"snapshot\": " + one_line(text)
                                : "\"failed\", \"reason\": " + Json::valueToQuotedString(text.c_str()) +
                                      ", \"cause\": " + Json::valueToQuotedString(cause.c_str())) +
                     "}";
  return object(line);
}

bool JsonStream::object(const std::string& object) { return json_fd >= 0 && write_all(json_fd, object + "\n"); }
