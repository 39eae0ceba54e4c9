#include "probe/json_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <json/writer.h>

namespace {

int json_fd = -1;

// Whole lines only: a reader never sees half an object.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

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

bool JsonStream::round(int meter, long long round, bool completed, const std::string& text) {
  std::string line = "{\"time\": " + Json::valueToQuotedString(now_text().c_str()) +
                     ", \"meter\": " + std::to_string(meter) + ", \"round\": " + std::to_string(round) +
                     ", \"status\": " +
                     (completed ? "\"completed\", \"snapshot\": " + one_line(text)
                                : "\"failed\", \"reason\": " + Json::valueToQuotedString(text.c_str())) +
                     "}";
  return object(line);
}

bool JsonStream::object(const std::string& object) { return json_fd >= 0 && write_all(json_fd, object + "\n"); }

std::string JsonStream::now_text() {
  const auto now = std::chrono::system_clock::now();
  const auto whole = std::chrono::floor<std::chrono::seconds>(now);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(whole);
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - whole).count();
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff / 60;  // minutes east of UTC
  const long away = offset < 0 ? -offset : offset;
  char text[sizeof date + 16];
  std::snprintf(text, sizeof text, "%s.%03d%c%02d:%02d", date, static_cast<int>(ms % 1000), offset < 0 ? '-' : '+',
                static_cast<int>(away / 60 % 100), static_cast<int>(away % 60));
  return text;
}
