#include "probe/display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>

#include "probe/views.h"

namespace {

// ANSI sequences every terminal emulator of the last decades takes.
constexpr const char* home = "\x1b[H";
constexpr const char* clear_screen = "\x1b[2J";
constexpr const char* clear_to_end_of_line = "\x1b[K";
constexpr const char* clear_below = "\x1b[J";

winsize terminal_size() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) {
    size.ws_row = 24;
    size.ws_col = 80;
  }
  return size;
}

void split_lines(const std::string& text, std::vector<std::string>& lines) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

}  // namespace

Display::Display(bool json, bool redraw, std::size_t meters) : json_(json), redraw_(redraw && !json), meters_(meters) {}

bool Display::terminal() { return isatty(STDOUT_FILENO) == 1; }

void Display::note(const std::string& line) {
  if (redraw_ && !polling_) header_.push_back(line);
  std::cout << (json_ ? "# " : "") << line << std::endl;
}

void Display::round(std::size_t meter, const std::string& heading, const std::string& body) {
  polling_ = true;
  if (redraw_ && meter < meters_.size()) {
    meters_[meter] = heading + '\n' + body;
    return;
  }
  std::cout << (json_ ? "# " : "") << heading << '\n' << body << std::flush;
}

void Display::pass_done() {
  if (redraw_) draw();
}

// Drawn from the top left over what is there, each line cleared to its end,
// so nothing flickers; a screen taller or wider than the terminal is cut,
// since lines that scrolled away (or wrapped onto the next) could not be drawn
// over again.
void Display::draw() {
  std::vector<std::string> lines = header_;
  for (const std::string& meter : meters_) split_lines(meter, lines);
  const winsize size = terminal_size();
  const std::size_t room = size.ws_row > 2 ? size.ws_row - 2u : 1u;
  std::string frame = drawn_ ? home : std::string(home) + clear_screen;
  for (std::size_t i = 0; i < lines.size() && i < room; ++i)
    frame += fitted(lines[i], size.ws_col) + clear_to_end_of_line + '\n';
  if (lines.size() > room)
    frame +=
        fitted("... " + std::to_string(lines.size() - room) + " more lines: a taller terminal, --view phases, or pipe",
               size.ws_col) +
        clear_to_end_of_line + '\n';
  std::cout << frame << clear_below << std::flush;
  drawn_ = true;
}
