// SPDX-License-Identifier: Apache-2.0
#include "probe/json_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <json/writer.h>

#include "probe/write_all.h"

namespace {

int json_fd = -1;

// The 801 text is one line already; its line feed is dropped, and any other
// line break turned into a space, which JSON reads as the same text (a raw
// line break cannot stand inside a JSON string). Appended in place: the text
// is the most of every round's line.
void append_one_line(std::string& line, const std::string& text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  if (end == 0) {
    line += "null";
    return;
  }
  const std::size_t from = line.size();
  line.append(text, 0, end);
  char* const first = &line[from];
  char* const last = first + end;
  for (const char c : {'\n', '\r'})
    for (char* at = first;
         (at = static_cast<char*>(std::memchr(at, c, static_cast<std::size_t>(last - at)))) != nullptr;)
      *at = ' ';
}

// One write a line: a reader of the stream never sees half an object.
bool write_line(std::string& line) {
  line += '\n';
  return json_fd >= 0 && write_all(json_fd, line);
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

bool JsonStream::round(const std::string& time, int meter, long long round, bool completed, const std::string& text) {
  std::string line;
  line.reserve(text.size() + time.size() + 96);
  line += "{\"time\": ";
  line += Json::valueToQuotedString(time.c_str());
  line += ", \"meter\": ";
  line += std::to_string(meter);
  line += ", \"round\": ";
  line += std::to_string(round);
  if (completed) {
    line += ", \"status\": \"completed\", \"snapshot\": ";
    append_one_line(line, text);
  } else {
    line += ", \"status\": \"failed\", \"reason\": ";
    line += Json::valueToQuotedString(text.c_str());
  }
  line += '}';
  return write_line(line);
}

bool JsonStream::object(const std::string& object) {
  std::string line = object;
  return write_line(line);
}
