// SPDX-License-Identifier: Apache-2.0
#include "probe/evidence.h"

#include <cstdint>

#include "probe/evidence_files.h"
#include "probe/failure.h"

// Returns at once without --capture or when a writer exists, so a scan's later lines go on in the
// same capture. The size limit is widened to 64 bits before the shift: 4096 MB would not fit a
// 32-bit int as bytes.
void Evidence::start_capture() {
  if (o_.capture_file.empty() || capture_) return;
  capture_ = std::make_unique<kvxlink::CaptureWriter>(
      kvxlink::CaptureWriter::Options{o_.capture_file, static_cast<std::uint64_t>(o_.capture_max_mb) << 20,
                                      o_.rtu_framed() || o_.monitor, o_.capture_overwrite});
  if (!capture_->open()) throw Failure(exit_evidence, capture_refused(*capture_));
}

void Evidence::failed(const std::string& why) {
  if (failure_.empty()) failure_ = why;
}

bool Evidence::written() {
  // Asks the writers for their errors at each call; --csv failures arrive through failed()
  // instead.
  if (capture_ && !capture_->error().empty()) failed("--capture " + capture_->error());
  if (log_ != nullptr && !log_->log().error().empty()) failed("--log " + log_->log().error());
  return failure_.empty();
}
