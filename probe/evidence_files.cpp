// SPDX-License-Identifier: Apache-2.0
#include "probe/evidence_files.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

std::vector<EvidencePath> evidence_paths(const Options& o) {
  std::vector<EvidencePath> paths;
  if (!o.capture_file.empty()) {
    paths.push_back({"--capture " + o.capture_file, o.capture_file});
    // The name a full capture moves to counts as an evidence file too: with --capture a.cap, a
    // --csv a.cap.1 is caught before it can collide.
    const std::string full = o.capture_file + ".1";
    paths.push_back({full + " (where --capture " + o.capture_file + " puts a full capture)", full});
  }
  if (!o.csv_file.empty()) paths.push_back({"--csv " + o.csv_file, o.csv_file});
  if (!o.log_file.empty()) paths.push_back({"--log " + o.log_file, o.log_file});
  return paths;
}

namespace {

// Neither step throws: a path that cannot be made absolute or resolved is only tidied as text, so
// a comparison is still possible.
std::string resolved(const std::string& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) return fs::path(path).lexically_normal().string();
  // Made absolute first, since a relative name of which nothing exists yet could otherwise stay
  // relative and differ from its absolute spelling.
  const fs::path canonical = fs::weakly_canonical(absolute, error);
  return (error ? absolute.lexically_normal() : canonical).string();
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
  std::error_code error;
  // Sees through hard links as well, which comparing paths cannot; an error, as when neither file
  // exists, falls through to the paths.
  if (fs::equivalent(a, b, error)) return true;
  return resolved(a) == resolved(b);
}

std::string shared_evidence_file(const std::vector<EvidencePath>& paths) {
  // Each path is held against those before it, so the message blames the later option; fewer than
  // two paths give the empty text.
  for (std::size_t later = 1; later < paths.size(); ++later)
    for (std::size_t earlier = 0; earlier < later; ++earlier)
      if (same_file(paths[earlier].path, paths[later].path))
        return paths[later].named + ": the same file as " + paths[earlier].named + "; give each its own file";
  return "";
}

std::string capture_refused(const kvxlink::CaptureWriter& capture) {
  using Problem = kvxlink::EvidenceFile::Problem;
  std::string text = "--capture " + capture.error();
  if (capture.refusal() == Problem::exists) text += "; --capture-overwrite replaces a capture";
  if (capture.refusal() == Problem::not_capture) text += "; give another file";
  return text;
}
