// SPDX-License-Identifier: Apache-2.0
// Every fuzzer writes its own seed corpus: run with -seeds=DIR it writes one
// file a seed into DIR and exits before libFuzzer starts. The seeds are
// encoded through the fuzzer's own description of its input, so they decode
// to what they were written as; the fuzz lane fails when the committed corpus
// (fuzz/corpus/NAME) is not what the fuzzer writes.
#pragma once

#include <string>
#include <vector>

namespace seed_corpus {

struct Seed {
  std::string name;
  std::vector<unsigned char> bytes;
};
using Corpus = std::vector<Seed>;

// Called first thing in LLVMFuzzerInitialize.
void write_if_asked(int argc, char** argv, Corpus (*make)());

}  // namespace seed_corpus
