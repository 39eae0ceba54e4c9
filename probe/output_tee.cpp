// SPDX-License-Identifier: Apache-2.0
#include "probe/output_tee.h"

#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <system_error>

namespace {

// Longer than any line the probe prints: a line without its end that grows
// past it is kept as it is so far.
constexpr std::size_t longest_line = 1 << 16;

// What a terminal keeps of the line a stream is writing.
struct Line {
  std::string text;
  bool carriage_return = false;  // the next character starts the line anew
  enum class In { text, escape, sequence } in = In::text;

  // True when `c` ended the line in `text`.
  bool add(char c) {
    if (in == In::escape) {
      in = c == '[' ? In::sequence : In::text;
      return false;
    }
    if (in == In::sequence) {
      if (c >= 0x40 && c <= 0x7e) in = In::text;  // a control sequence's final byte
      return false;
    }
    switch (c) {
      case '\x1b':
        in = In::escape;
        return false;
      case '\n':
        carriage_return = false;
        return true;
      case '\r':
        carriage_return = true;
        return false;
      default:
        if (carriage_return) text.clear();
        carriage_return = false;
        text += c;
        return text.size() >= longest_line;
    }
  }

  // The line under way as a terminal shows it; empty after a carriage return.
  std::string left() const { return carriage_return ? std::string() : text; }
};

// std::cout, std::cerr, std::clog: each write to the stream's own buffer as
// before, then to the tee.
class TeeBuf : public std::streambuf {
 public:
  TeeBuf(std::streambuf* screen, OutputTee& tee, bool error) : screen_(screen), tee_(tee), error_(error) {}
  std::streambuf* screen() const { return screen_; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    if (traits_type::eq_int_type(screen_->sputc(ch), traits_type::eof())) return traits_type::eof();
    tee_.copy(error_, &ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize size) override {
    const std::streamsize put = screen_->sputn(text, size);
    if (put > 0) tee_.copy(error_, text, static_cast<std::size_t>(put));
    return put;
  }
  int sync() override { return screen_->pubsync(); }

 private:
  std::streambuf* screen_;
  OutputTee& tee_;
  bool error_;
};

// C's stdout and stderr: unbuffered streams whose every write goes to the
// stream they replace (buffered as it was), then to the tee.
struct Cookie {
  OutputTee* tee;
  FILE* screen;
  bool error;
};

ssize_t cookie_write(void* cookie, const char* text, std::size_t size) {
  const Cookie& c = *static_cast<Cookie*>(cookie);
  const std::size_t put = std::fwrite(text, 1, size, c.screen);
  if (put > 0) c.tee->copy(c.error, text, put);
  return put == 0 && size > 0 ? -1 : static_cast<ssize_t>(put);
}

FILE* tee_stream(Cookie& cookie) {
  cookie_io_functions_t io{};
  io.write = cookie_write;
  FILE* stream = fopencookie(&cookie, "w", io);
  if (stream == nullptr) throw std::system_error(errno, std::generic_category(), "--log: cannot copy the output");
  std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

}  // namespace

struct OutputTee::State {
  explicit State(OutputTee& tee)
      : cookies{{&tee, stdout, false}, {&tee, stderr, true}},
        cout_buf(std::cout.rdbuf(), tee, false),
        cerr_buf(std::cerr.rdbuf(), tee, true),
        clog_buf(std::clog.rdbuf(), tee, true) {}

  std::mutex mutex;  // the simulated meter's server thread may print too
  int muted = 0;
  Line lines[2];  // standard output, standard error
  Cookie cookies[2];
  FILE* streams[2] = {nullptr, nullptr};
  TeeBuf cout_buf;
  TeeBuf cerr_buf;
  TeeBuf clog_buf;
};

OutputTee::OutputTee(LogFile& log) : log_(log), state_(std::make_unique<State>(*this)) {
  std::fflush(stdout);
  std::fflush(stderr);
  state_->streams[0] = tee_stream(state_->cookies[0]);
  try {
    state_->streams[1] = tee_stream(state_->cookies[1]);
  } catch (...) {
    std::fclose(state_->streams[0]);
    throw;
  }
  std::cout.rdbuf(&state_->cout_buf);
  std::cerr.rdbuf(&state_->cerr_buf);
  std::clog.rdbuf(&state_->clog_buf);
  stdout = state_->streams[0];
  stderr = state_->streams[1];
}

OutputTee::~OutputTee() {
  std::cout.flush();
  stdout = state_->cookies[0].screen;
  stderr = state_->cookies[1].screen;
  std::cout.rdbuf(state_->cout_buf.screen());
  std::cerr.rdbuf(state_->cerr_buf.screen());
  std::clog.rdbuf(state_->clog_buf.screen());
  for (FILE* stream : state_->streams) std::fclose(stream);
  flush_partial();
}

void OutputTee::copy(bool error, const char* text, std::size_t size) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->muted > 0) return;
  Line& line = state_->lines[error ? 1 : 0];
  std::string whole;
  for (std::size_t i = 0; i < size; ++i) {
    if (!line.add(text[i])) continue;
    whole += line.text + '\n';
    line.text.clear();
  }
  log_.write(whole);
}

void OutputTee::flush_partial() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (Line& line : state_->lines) {
    const std::string left = line.left();
    if (!left.empty()) log_.write(left + '\n');
    line = Line();
  }
}

OutputTee::Mute::Mute(OutputTee& tee) : tee_(tee) {
  std::lock_guard<std::mutex> lock(tee_.state_->mutex);
  ++tee_.state_->muted;
}

OutputTee::Mute::~Mute() {
  std::lock_guard<std::mutex> lock(tee_.state_->mutex);
  --tee_.state_->muted;
}
