// SPDX-License-Identifier: Apache-2.0
// The evidence files a run is asked to write, checked against each other
// before any is opened (a path given twice would have one record overwrite
// or interleave with the other), and a capture's refusal told with what the
// user can do about it.
#pragma once

#include <string>
#include <vector>

#include "link/capture_writer.h"
#include "probe/options.h"

struct EvidencePath {
  std::string named;  // how a message names it: "--csv site.csv"
  std::string path;
};

// --capture, the file a full capture becomes, --csv, --log: those the
// options give.
std::vector<EvidencePath> evidence_paths(const Options& options);

// One file by two names: the same file when both are there, the same path
// once made absolute and its existing part resolved (links, "." and "..")
// otherwise.
bool same_file(const std::string& a, const std::string& b);

// "--csv orig.csv: the same file as --capture orig.csv; give each its own
// file" for the first two that are one file; empty when all differ.
std::string shared_evidence_file(const std::vector<EvidencePath>& paths);

// "--capture FILE: why", and what to do where the user can do something.
std::string capture_refused(const kvxlink::CaptureWriter& capture);
