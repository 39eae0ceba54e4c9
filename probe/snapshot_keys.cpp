// SPDX-License-Identifier: Apache-2.0
#include "probe/snapshot_keys.h"

// Finds snapshot members by key or id and derives decimals from their divisors; the pointers
// returned lead into the static table, so callers do not free them.
const SnapshotKey* known_key(const std::string& key) {
  for (const SnapshotKey& known : snapshot_keys)
    if (key == known.key) return &known;
  return nullptr;
}

const SnapshotKey* known_id(const std::string& id) {
  for (const SnapshotKey& known : snapshot_keys)
    if (id == known.id) return &known;
  return nullptr;
}

const char* meaning_of(const std::string& key) {
  const SnapshotKey* known = known_key(key);
  return known != nullptr ? known->meaning : nullptr;
}

int decimals_of(const SnapshotKey* member) {
  if (member == nullptr || member->divisor < 1) return -1;
  int decimals = 0;
  for (int divisor = member->divisor; divisor > 1; divisor /= 10) {
    // 250 passes once, then 25 leaves 5 and the answer is -1.
    if (divisor % 10 != 0) return -1;
    ++decimals;
  }
  return decimals;
}
