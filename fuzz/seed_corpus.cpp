// SPDX-License-Identifier: Apache-2.0
#include "fuzz/seed_corpus.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace seed_corpus {
namespace {

// Turns a fuzzer's run into a corpus dump when the flag is among its arguments. Only then is the
// corpus built; each seed becomes one file named after it, and the process exits with 0, so code
// after the call never runs. Without the flag the call simply returns. A failure exits with 1 and
// leaves the files written so far.
constexpr char flag[] = "-seeds=";

[[noreturn]] void failed(const std::string& what) {
  std::fprintf(stderr, "-seeds: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// The directory and those above it, as mkdir -p.
void make_directory(const std::string& dir) {
  // The search starts at 1 so that a leading slash gives no empty part: "/a/b" makes "/a", then
  // "/a/b" when find returns npos.
  for (std::size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    const std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) failed("cannot make " + part);
    if (at == std::string::npos) return;
  }
}

void write(const std::string& dir, const Corpus& corpus) {
  make_directory(dir);
  std::set<std::string> names;
  for (const Seed& seed : corpus) {
    if (!names.insert(seed.name).second) {
      std::fprintf(stderr, "-seeds: two seeds named %s\n", seed.name.c_str());
      std::exit(1);
    }
    const std::string path = dir + "/" + seed.name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) failed("cannot write " + path);
    // Kept rather than acted on at once, so the file is closed either way; buffered bytes may fail
    // only in fclose.
    const bool whole = std::fwrite(seed.bytes.data(), 1, seed.bytes.size(), file) == seed.bytes.size();
    if (std::fclose(file) != 0 || !whole) failed("cannot write " + path);
  }
  std::fprintf(stderr, "wrote %zu seeds into %s\n", corpus.size(), dir.c_str());
}

}  // namespace

void write_if_asked(int argc, char** argv, Corpus (*make)()) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], flag, sizeof flag - 1) != 0) continue;
    write(argv[i] + sizeof flag - 1, make());
    std::exit(0);
  }
}

}  // namespace seed_corpus
