// SPDX-License-Identifier: Apache-2.0
#include "probe/snapshot_fields.h"

#include <cstring>
#include <iterator>
#include <memory>

#include <json/reader.h>

#include "probe/snapshot_keys.h"

// Lists the snapshot's column ids and cuts the matching values out of a JSON text; both functions
// walk snapshot_keys in order, so field i belongs to id i.
std::vector<std::string> snapshot_ids() {
  std::vector<std::string> ids;
  for (const SnapshotKey& member : snapshot_keys) ids.emplace_back(member.id);
  return ids;
}

// JsonCpp's reader keeps where in the text each value stood: a number's
// field is cut out of the text from there.
std::vector<std::string> snapshot_fields(const std::string& text) {
  // Sized before parsing, so that a failed parse still returns an empty field for each id.
  std::vector<std::string> fields(std::size(snapshot_keys));
  Json::Value snapshot;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &snapshot, &errors) || !snapshot.isObject()) return fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Json::Value* member =
        snapshot.find(snapshot_keys[i].key, snapshot_keys[i].key + std::strlen(snapshot_keys[i].key));
    if (member == nullptr || member->isNull()) continue;
    if (member->isString()) {
      fields[i] = member->asString();
    } else if (member->isNumeric() || member->isBool()) {
      // Offsets into `text`, the limit exclusive: 230.10 stays 230.10, where printing a double
      // could lose the zero.
      const std::size_t start = static_cast<std::size_t>(member->getOffsetStart());
      const std::size_t limit = static_cast<std::size_t>(member->getOffsetLimit());
      if (start < limit && limit <= text.size()) fields[i] = text.substr(start, limit - start);
    }
  }
  return fields;
}
