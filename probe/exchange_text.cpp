// SPDX-License-Identifier: Apache-2.0
#include "probe/exchange_text.h"

#include <json/value.h>
#include <json/writer.h>

#include <cstdio>

#include "modbus/protocol.h"

namespace {

std::string function_text(int function) {
  const char* name = modbus::function_name(function);
  return name != nullptr ? name : "function " + std::to_string(function);
}

// What a run write carried: "1, 2, 3", shortened past a few.
std::string words_text(const std::vector<std::uint16_t>& words) {
  constexpr std::size_t shown = 8;
  std::string text;
  // Eight words print in full; ten print the first eight, then ", ... (10 in all)".
  for (std::size_t i = 0; i < words.size() && i < shown; ++i) text += (i == 0 ? "" : ", ") + std::to_string(words[i]);
  if (words.size() > shown) text += ", ... (" + std::to_string(words.size()) + " in all)";
  return text;
}

// What was asked: "read holding registers, address 5505, count 64"; a
// write with what it wrote.
std::string request_text(const monitor::Exchange& e) {
  // Without the request there is no address or count to tell, so only the function number is
  // given.
  if (!e.has_request) return "function " + std::to_string(e.function) + " without a request heard";
  std::string text = function_text(e.function) + ", address " + std::to_string(e.address);
  // For a single write, count carries the value written, not a number of registers, hence the
  // other word and the early return.
  if (modbus::is_single_write(e.function)) return text + ", value " + std::to_string(e.count);
  text += ", count " + std::to_string(e.count);
  if (!e.written.empty()) text += " = " + words_text(e.written);
  return text;
}

// A write's answer repeats what was written: the verdict on the echo.
const char* echo_verdict(const monitor::Exchange& e) {
  // Empty for reads and for anything but an answered write, so status_text can append it
  // unconditionally.
  if (!modbus::is_write(e.function) || e.status != monitor::Status::answered) return "";
  return modbus::is_single_write(e.function) ? ", the echo repeats the request" : ", the answer names its run";
}

}  // namespace

std::string latency_ms_text(monitor::Micros us) {
  char text[32];
  // 12345 us becomes 12.345 and prints as "12.3"; the JSON object and the CSV row use the same
  // text.
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(us) / 1000.0);
  return text;
}

std::string status_text(const monitor::Exchange& e) {
  using monitor::Status;
  // Only the no-answer, CRC and garbled texts take the detail; for the other statuses it shows in
  // the JSON and CSV alone.
  const std::string detail = e.detail.empty() ? "" : " (" + e.detail + ")";
  switch (e.status) {
    case Status::answered:
      return std::string("answered") + echo_verdict(e);
    case Status::exception: {
      // A code without a known meaning gives a null pointer, which must not reach std::string; the
      // code's own text then stands alone.
      const char* meaning = modbus::exception_meaning(e.exception);
      return modbus::exception_text(e.exception) + (meaning != nullptr ? std::string(": ") + meaning : "");
    }
    case Status::no_answer:
      return "no answer" + detail;
    case Status::crc_error:
      return "CRC error" + detail;
    case Status::garbled:
      return "garbled" + detail;
    case Status::broadcast:
      return "broadcast, no answer expected";
  }
  // Reached only by a value outside the cases above. With no default case, a compiler's switch
  // warning can point out a Status added later.
  return "";
}

std::string exchange_line(const std::string& time, const monitor::Exchange& e) {
  // The same request and status texts serve every exchange; latency and the pause are added only
  // when there is something to say.
  std::string line = time + " slave " + std::to_string(e.unit) + " " + request_text(e) + ": " + status_text(e);
  if (e.has_latency) line += ", latency " + latency_ms_text(e.latency_us) + " ms";
  if (e.paused) line += "; a pause inside a frame longer than 1.5 characters";
  return line;
}

std::string exchange_json(const std::string& time, const monitor::Exchange& e) {
  // Written by hand so that the members keep this order.
  const auto quoted = [](const std::string& text) { return Json::valueToQuotedString(text.c_str()); };
  std::string json = "{\"time\": " + quoted(time) + ", \"kind\": \"exchange\", \"unit\": " + std::to_string(e.unit) +
                     ", \"function\": " + std::to_string(e.function);
  // Address, count and latency_ms are present in every object, null when unknown, while exception,
  // written and detail are left out when they do not apply. A reader has to handle both forms.
  if (e.has_request)
    json += ", \"address\": " + std::to_string(e.address) + ", \"count\": " + std::to_string(e.count);
  else
    json += ", \"address\": null, \"count\": null";
  json += ", \"status\": " + quoted(monitor::status_name(e.status));
  if (e.status == monitor::Status::exception) json += ", \"exception\": " + std::to_string(e.exception);
  json += ", \"latency_ms\": " + (e.has_latency ? latency_ms_text(e.latency_us) : std::string("null"));
  // The std::string is needed: two plain character pointers cannot be added.
  json += std::string(", \"paused\": ") + (e.paused ? "true" : "false");
  if (!e.written.empty()) {
    json += ", \"written\": [";
    // All words go in here, unlike the line for a person, which stops after eight.
    for (std::size_t i = 0; i < e.written.size(); ++i) json += (i == 0 ? "" : ", ") + std::to_string(e.written[i]);
    json += "]";
  }
  if (!e.detail.empty()) json += ", \"detail\": " + quoted(e.detail);
  return json + "}";
}

std::vector<std::string> exchange_columns() {
  // exchange_fields must give its values in this same order and number, ten at present; a column
  // added here needs its field there.
  return {"time", "unit", "function", "address", "count", "status", "exception", "latency_ms", "paused", "detail"};
}

std::vector<std::string> exchange_fields(const std::string& time, const monitor::Exchange& e) {
  // What is unknown or does not apply becomes an empty field rather than a missing one, so later
  // values stay under their columns. Written words have no column.
  return {time,
          std::to_string(e.unit),
          std::to_string(e.function),
          e.has_request ? std::to_string(e.address) : "",
          e.has_request ? std::to_string(e.count) : "",
          monitor::status_name(e.status),
          e.status == monitor::Status::exception ? std::to_string(e.exception) : "",
          e.has_latency ? latency_ms_text(e.latency_us) : "",
          e.paused ? "yes" : "",
          e.detail};
}
