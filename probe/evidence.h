// SPDX-License-Identifier: Apache-2.0
// The files a field session leaves behind (--capture here, --csv through its
// output) and the first failure to write one: a session that keeps no record
// would only seem to, so the run ends on it.
#pragma once

#include <memory>
#include <string>

#include "link/capture_writer.h"
#include "probe/options.h"

class Evidence {
 public:
  explicit Evidence(const Options& options) : o_(options) {}

  // Made before the line is opened, so that it holds the opening too; once a
  // run: a scan's lines, one link each, share it. Throws Failure.
  void start_capture();
  // What sees every frame; null without --capture.
  kvxlink::Tap* tap() { return capture_.get(); }

  // The first failure is the one reported.
  void failed(const std::string& why);
  // False once an evidence file could not be written.
  bool written();
  // Empty while every file is written.
  const std::string& failure() const { return failure_; }

 private:
  const Options& o_;
  std::unique_ptr<kvxlink::CaptureWriter> capture_;
  std::string failure_;
};
