// SPDX-License-Identifier: Apache-2.0
// The files a field session leaves behind (--capture here, --csv through its
// output, --log through the screen's and the copy of what is printed) and
// the first failure to write one: a session that keeps no record would only
// seem to, so the run ends on it.
#pragma once

#include <memory>
#include <string>

#include "link/capture_writer.h"
#include "probe/options.h"
#include "probe/output_tee.h"

class Evidence {
 public:
  // `log`: --log's copy of the output, null without it.
  Evidence(const Options& options, OutputTee* log) : o_(options), log_(log) {}

  // Made before the line is opened, so that it holds the opening too; once a
  // run: a scan's lines, one link each, share it. Throws Failure.
  void start_capture();
  // What sees every frame; null without --capture.
  kvxlink::Tap* tap() { return capture_.get(); }

  OutputTee* log() { return log_; }

  // The first failure is the one reported.
  void failed(const std::string& why);
  // False once an evidence file could not be written.
  bool written();
  // Empty while every file is written.
  const std::string& failure() const { return failure_; }

 private:
  const Options& o_;
  OutputTee* log_;
  std::unique_ptr<kvxlink::CaptureWriter> capture_;
  std::string failure_;
};
