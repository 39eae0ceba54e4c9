// SPDX-License-Identifier: Apache-2.0
#include "probe/device_identity.h"

#include <algorithm>
#include <cstdio>

#include "link/frames.h"
#include "modbus/protocol.h"

namespace {

// Pages of objects asked for at most, in each category: a device that says
// "more follows" for ever is not followed for ever.
constexpr int most_pages = 4;

// How an object is named on the find's line.
const char* object_words(int id) {
  static constexpr const char* words[] = {"vendor",       "product code", "revision",   "vendor url",
                                          "product name", "model",        "application"};
  return id >= 0 && id < static_cast<int>(sizeof words / sizeof words[0]) ? words[id] : nullptr;
}

std::string quoted(const std::string& bytes) {
  std::string text = "\"";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      text += '\\';
      text += c;
    } else if (byte >= 0x20 && byte < 0x7F) {
      text += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      text += escaped;
    }
  }
  return text + "\"";
}

// Each byte as the character of that code (Latin-1), in UTF-8: JSON takes
// any of them, and nothing of the device's bytes is lost.
std::string latin1(const std::string& bytes) {
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text += c;
    } else {
      text += static_cast<char>(0xC0 | (byte >> 6));
      text += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return text;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (const std::uint8_t byte : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

// The runs of three or more printable characters, a space between: what a
// person can read of a server id ("Pymodbus" of 50796d6f647573ff).
std::string printable_runs(const std::vector<std::uint8_t>& bytes) {
  std::string text, run;
  const auto end_run = [&]() {
    if (run.size() >= 3) text += (text.empty() ? "" : " ") + run;
    run.clear();
  };
  for (const std::uint8_t byte : bytes) {
    if (byte >= 0x20 && byte < 0x7F)
      run += static_cast<char>(byte);
    else
      end_run();
  }
  end_run();
  return text;
}

void keep(DeviceIdentity& identity, int id, std::string value) {
  auto& objects = identity.objects;
  const auto at = std::lower_bound(objects.begin(), objects.end(), id,
                                   [](const std::pair<int, std::string>& o, int wanted) { return o.first < wanted; });
  if (at != objects.end() && at->first == id)
    at->second = std::move(value);
  else
    objects.insert(at, {id, std::move(value)});
}

// Asks the pages of one category from `first`; false when the device gave
// none (refused, silent, interrupted).
bool ask_category(kvxlink::Link& link, int unit, int timeout_ms, int category, int first, DeviceIdentity& identity,
                  int& conformity) {
  std::vector<std::uint8_t> pdu;
  int next = first;
  bool answered = false;
  for (int page = 0; page < most_pages && next >= 0; ++page) {
    const kvxlink::frames::Pdu request = kvxlink::frames::read_device_identification(category, next);
    if (link.ask(unit, request, timeout_ms, pdu) != kvxlink::Cause::none) break;
    answered = true;
    const int asked = next;
    take_identification(pdu, identity, next, conformity);
    if (next >= 0 && next <= asked) next = -1;  // not forward: a loop
  }
  return answered;
}

}  // namespace

void take_identification(const std::vector<std::uint8_t>& pdu, DeviceIdentity& identity, int& next, int& conformity) {
  next = -1;
  const int length = static_cast<int>(pdu.size());
  if (modbus::device_id_answer_size(pdu.data(), length) != length) return;
  conformity = pdu[modbus::device_id_conformity_at];
  int at = modbus::device_id_objects_at;
  for (int object = 0; object < pdu[modbus::device_id_count_at]; ++object) {
    const int id = pdu[static_cast<std::size_t>(at)];
    const int size = pdu[static_cast<std::size_t>(at) + 1];
    const auto begin = pdu.begin() + at + 2;
    keep(identity, id, std::string(begin, begin + size));
    at += 2 + size;
  }
  if (pdu[modbus::device_id_more_at] == modbus::device_id_more_follows) next = pdu[modbus::device_id_next_at];
}

DeviceIdentity identify(kvxlink::Link& link, int unit, int timeout_ms) {
  DeviceIdentity identity;
  int conformity = 0;
  // The basic objects (vendor, product code, revision) are what every device
  // that identifies itself has; the regular ones (3 on) only some.
  const bool identifies = ask_category(link, unit, timeout_ms, modbus::device_id_basic, 0, identity, conformity);
  if (link.last_cause() == kvxlink::Cause::interrupted) return identity;
  if (identifies && (conformity & 0x7F) >= modbus::device_id_regular) {
    ask_category(link, unit, timeout_ms, modbus::device_id_regular, 3, identity, conformity);
    if (link.last_cause() == kvxlink::Cause::interrupted) return identity;
  }
  std::vector<std::uint8_t> pdu;
  if (link.ask(unit, kvxlink::frames::report_server_id(), timeout_ms, pdu) == kvxlink::Cause::none) {
    identity.server_id.assign(pdu.begin() + 2, pdu.end());
    identity.server_id_answered = true;
  }
  return identity;
}

std::string identity_text(const DeviceIdentity& identity) {
  std::string text;
  for (const auto& [id, value] : identity.objects) {
    const char* words = object_words(id);
    text += (text.empty() ? "" : ", ") + (words != nullptr ? std::string(words) : "object " + std::to_string(id)) +
            " " + quoted(value);
  }
  if (identity.server_id_answered) {
    const std::string readable = printable_runs(identity.server_id);
    text += (text.empty() ? "" : "; ") + std::string("server id ") +
            (identity.server_id.empty() ? "empty" : hex(identity.server_id)) +
            (readable.empty() ? "" : " (" + quoted(readable) + ")");
  }
  return text;
}

void add_identity(Json::Value& find, const DeviceIdentity& identity) {
  if (!identity.objects.empty()) {
    Json::Value objects(Json::objectValue);
    for (const auto& [id, value] : identity.objects) {
      const char* name = modbus::device_id_object_name(id);
      objects[name != nullptr ? std::string(name) : "object " + std::to_string(id)] = latin1(value);
    }
    find["identification"] = objects;
  }
  if (identity.server_id_answered) {
    find["server_id"] = hex(identity.server_id);
    find["server_id_text"] = printable_runs(identity.server_id);
  }
}
