#include "probe/views.h"

#include <charconv>
#include <set>
#include <vector>

#include "probe/snapshot_keys.h"

std::size_t display_width(const std::string& text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t bytes = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    width += bytes >= 3 ? 2 : 1;
    i += bytes;
  }
  return width;
}

std::string number_text(double value) {
  char text[400];
  const float narrow = static_cast<float>(value);
  const auto written = static_cast<double>(narrow) == value
                           ? std::to_chars(text, text + sizeof text, narrow, std::chars_format::fixed)
                           : std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  return std::string(text, written.ptr);
}

void print_table(std::ostream& out, const Json::Value* snapshot) {
  if (snapshot == nullptr || !snapshot->isObject()) {
    out << "  (no snapshot)\n";
    return;
  }
  std::vector<std::string> keys;
  std::set<std::string> listed;
  for (const SnapshotKey& known : snapshot_keys) {
    listed.insert(known.key);
    if (known.key != update_time_key) keys.emplace_back(known.key);
  }
  for (const std::string& key : snapshot->getMemberNames())
    if (listed.count(key) == 0) keys.push_back(key);
  for (const std::string& key : keys) {
    if (!snapshot->isMember(key)) continue;
    const Json::Value& value = (*snapshot)[key];
    const std::size_t width = display_width(key);
    out << "  " << key << std::string(width < 24 ? 24 - width : 1, ' ')
        << (value.isNumeric() ? number_text(value.asDouble()) : value.asString()) << '\n';
  }
}
