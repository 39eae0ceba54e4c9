// SPDX-License-Identifier: Apache-2.0
#include "link/trace.h"

#include <ctime>

namespace kvxlink {
namespace {

// Turns each tap event into one line of text and writes it to out_. event() has line() put
// together the local time of day, the event's name, the unit, the bytes in hex and the note, then
// writes the result in one call and flushes it.
struct KindName {
  TapEvent::Kind kind;
  const char* name;
};

constexpr KindName kind_names[] = {
    {TapEvent::Kind::opened, "open"}, {TapEvent::Kind::closed, "close"},        {TapEvent::Kind::sent, "tx"},
    {TapEvent::Kind::received, "rx"}, {TapEvent::Kind::discarded, "discarded"}, {TapEvent::Kind::timeout, "timeout"},
};

const char* name_of(TapEvent::Kind kind) {
  for (const KindName& k : kind_names)
    if (k.kind == kind) return k.name;
  return "?";
}

std::string time_text(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  // Only what is left below the whole second: 12.000345 s gives 345, which the format pads to
  // 000345.
  const long micros = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(since - seconds).count());
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&whole, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06ld", local.tm_hour, local.tm_min, local.tm_sec, micros);
  return text;
}

}  // namespace

std::string Trace::line(const TapEvent& e) {
  std::string text = time_text(e.when) + " " + name_of(e.kind);
  if (e.unit >= 0) text += " unit " + std::to_string(e.unit);
  if (e.length > 0) text += ":";
  for (std::size_t i = 0; i < e.length; ++i) {
    char hex[4];
    // A space, two digits and the terminator fill the four characters exactly.
    std::snprintf(hex, sizeof hex, " %02X", e.bytes[i]);
    text += hex;
  }
  // With bytes the note follows them in parentheses; without bytes no colon has been written yet,
  // so it's added here.
  if (!e.text.empty()) text += e.length > 0 ? " (" + e.text + ")" : ": " + e.text;
  return text;
}

void Trace::event(const TapEvent& e) {
  const std::string text = line(e) + "\n";
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

}  // namespace kvxlink
