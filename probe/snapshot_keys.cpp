#include "probe/snapshot_keys.h"

const char* meaning_of(const std::string& key) {
  for (const SnapshotKey& known : snapshot_keys)
    if (key == known.key) return known.meaning;
  return nullptr;
}
