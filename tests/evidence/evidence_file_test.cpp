// SPDX-License-Identifier: Apache-2.0
// Opening evidence files as a shared /tmp demands: each way of opening
// against every kind of thing that may stand at the name (nothing, a
// capture, a text file, an empty file, a symbolic link to a file or to
// nothing, a FIFO, a folder, a device, another user's file), and what it
// takes: what is refused is left as it was, a link's target untouched and a
// dangling link's target never made; what is opened is the file named, a
// new one with the usual mode, an appended one at its end, a replaced
// capture emptied.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include "link/evidence_file.h"
#include "tests/support/temp_dir.h"

namespace {

using kvxlink::EvidenceFile;
using Problem = EvidenceFile::Problem;

const std::string pcap_bytes("\xd4\xc3\xb2\xa1\x02\x00\x04\x00old packets", 19);
const std::string pcapng_bytes("\x0a\x0d\x0d\x0a\x1c\x00\x00\x00old blocks", 18);
const std::string csv_bytes = "time,meter\r\n1,2\r\n";

std::string contents(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool exists(const std::string& file) {
  struct stat st {};
  return lstat(file.c_str(), &st) == 0;
}

// Every kind of name, in a folder of its own.
class Tree {
 public:
  Tree() {
    write("capture.pcap", pcap_bytes);
    write("capture.pcapng", pcapng_bytes);
    write("text.csv", csv_bytes);
    write("empty", "");
    write("short", "\xd4\xc3");
    write("target", "the link's target\n");
    made_ = symlink(path("target").c_str(), path("link").c_str()) == 0 &&
            symlink(path("nothing-yet").c_str(), path("dangling").c_str()) == 0 &&
            mkfifo(path("fifo").c_str(), 0600) == 0 && mkdir(path("folder").c_str(), 0700) == 0;
    write("nobody.pcap", pcap_bytes);
    write("nobody.csv", csv_bytes);
    // Another user's files, where this test may make them so.
    others_ = geteuid() == 0 && chown(path("nobody.pcap").c_str(), 65534, 65534) == 0 &&
              chown(path("nobody.csv").c_str(), 65534, 65534) == 0;
    for (const char* name :
         {"capture.pcap", "capture.pcapng", "text.csv", "empty", "short", "target", "nobody.pcap", "nobody.csv"})
      before_[name] = contents(path(name));
  }

  bool made() const { return made_; }
  bool others() const { return others_; }
  std::string path(const std::string& name) const { return name[0] == '/' ? name : dir_ + "/" + name; }
  std::string before(const std::string& name) const {
    const auto found = before_.find(name);
    return found == before_.end() ? "" : found->second;
  }
  // Every file but `except` as it was, and the dangling link's target unmade.
  void expect_untouched(const std::string& except) const {
    for (const auto& [name, bytes] : before_)
      if (name != except) {
        EXPECT_EQ(contents(path(name)), bytes) << name;
      }
    EXPECT_FALSE(exists(path("nothing-yet")));
  }

 private:
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }

  support::TempDir temp_{"evidence"};
  const std::string& dir_ = temp_.dir();
  std::map<std::string, std::string> before_;
  bool made_ = false;
  bool others_ = false;
};

struct Way {
  const char* name;
  std::function<EvidenceFile(const std::string&)> open;
};

const Way ways[] = {
    {"create", [](const std::string& p) { return EvidenceFile::create(p); }},
    {"append", [](const std::string& p) { return EvidenceFile::append(p); }},
    {"capture", [](const std::string& p) { return EvidenceFile::capture(p, false); }},
    {"capture, replace", [](const std::string& p) { return EvidenceFile::capture(p, true); }},
    {"target", [](const std::string& p) { return EvidenceFile::check_capture_target(p, false); }},
    {"target, replace", [](const std::string& p) { return EvidenceFile::check_capture_target(p, true); }},
};

struct Case {
  const char* name;
  bool another_user;
  Problem expected[6];  // by way, in the order above
};

constexpr Problem none = Problem::none;
constexpr Problem exists_ = Problem::exists;
constexpr Problem not_capture = Problem::not_capture;
constexpr Problem symlink_ = Problem::symlink;
constexpr Problem not_regular = Problem::not_regular;
constexpr Problem not_owned = Problem::not_owned;
constexpr Problem system_ = Problem::system;

const Case cases[] = {
    // name, another user's, then by way: create, append, capture, replace, target, replace
    {"new.pcap", false, {none, none, none, none, none, none}},
    {"capture.pcap", false, {exists_, none, exists_, none, exists_, none}},
    {"capture.pcapng", false, {exists_, none, exists_, none, exists_, none}},
    {"empty", false, {exists_, none, exists_, none, exists_, none}},
    {"text.csv", false, {exists_, none, not_capture, not_capture, not_capture, not_capture}},
    {"short", false, {exists_, none, not_capture, not_capture, not_capture, not_capture}},
    {"link", false, {symlink_, symlink_, symlink_, symlink_, symlink_, symlink_}},
    {"dangling", false, {symlink_, symlink_, symlink_, symlink_, symlink_, symlink_}},
    {"fifo", false, {not_regular, not_regular, not_regular, not_regular, not_regular, not_regular}},
    {"folder", false, {not_regular, not_regular, not_regular, not_regular, not_regular, not_regular}},
    {"/dev/zero", false, {not_regular, not_regular, not_regular, not_regular, not_regular, not_regular}},
    {"missing/x.pcap", false, {system_, system_, system_, system_, none, none}},
    {"nobody.pcap", true, {exists_, not_owned, not_owned, not_owned, not_owned, not_owned}},
    {"nobody.csv", true, {exists_, not_owned, not_owned, not_owned, not_owned, not_owned}},
};

TEST(EvidenceFile, EachWayTakesWhatItMayAndLeavesTheRestAsItWas) {
  for (const Case& c : cases) {
    for (std::size_t w = 0; w < std::size(ways); ++w) {
      SCOPED_TRACE(std::string(c.name) + ", " + ways[w].name);
      const Tree tree;
      ASSERT_TRUE(tree.made());
      if (c.another_user && !tree.others()) continue;  // needs root to give a file away
      const std::string file = tree.path(c.name);
      const bool was_there = exists(file);
      EvidenceFile opened = ways[w].open(file);
      EXPECT_EQ(opened.problem(), c.expected[w]) << opened.why();
      EXPECT_EQ(opened.ok(), opened.why().empty()) << opened.why();
      if (!opened.ok()) {
        EXPECT_EQ(opened.fd(), -1);
        tree.expect_untouched("");
        EXPECT_EQ(exists(file), was_there);
        continue;
      }
      const bool check_only = std::string(ways[w].name).rfind("target", 0) == 0;
      if (check_only) {
        EXPECT_EQ(opened.fd(), -1);
        tree.expect_untouched("");
        continue;
      }
      ASSERT_GE(opened.fd(), 0);
      EXPECT_EQ(opened.created(), !was_there);
      // What was opened is the file named.
      struct stat by_fd {};
      struct stat by_name {};
      ASSERT_EQ(fstat(opened.fd(), &by_fd), 0);
      ASSERT_EQ(lstat(file.c_str(), &by_name), 0);
      EXPECT_TRUE(S_ISREG(by_name.st_mode));
      EXPECT_EQ(by_fd.st_ino, by_name.st_ino);
      EXPECT_EQ(by_fd.st_uid, geteuid());
      if (opened.created()) {
        const mode_t mask = umask(0);
        umask(mask);
        EXPECT_EQ(by_fd.st_mode & 0777, 0644 & ~mask);
      }
      const std::string old = tree.before(c.name);
      ASSERT_EQ(::write(opened.fd(), "new", 3), 3);
      if (std::string(ways[w].name) == "append") {
        EXPECT_NE(fcntl(opened.fd(), F_GETFL) & O_APPEND, 0);
        EXPECT_EQ(contents(file), old + "new");
      } else {
        EXPECT_EQ(contents(file), "new");  // a replaced capture starts anew
      }
      tree.expect_untouched(c.name);
      const int fd = opened.release();
      EXPECT_EQ(opened.fd(), -1);
      EXPECT_EQ(::close(fd), 0);
    }
  }
}

// The texts the user reads, one for each way a file is refused.
TEST(EvidenceFile, ARefusalSaysWhy) {
  const Tree tree;
  const std::pair<EvidenceFile, std::string> said[] = {
      {EvidenceFile::capture(tree.path("capture.pcap"), false), "is there already"},
      {EvidenceFile::capture(tree.path("text.csv"), true), "is not a capture, and is never overwritten"},
      {EvidenceFile::append(tree.path("link")), "is a symbolic link, which is never followed"},
      {EvidenceFile::append(tree.path("fifo")), "not a regular file"},
      {EvidenceFile::append(tree.path("missing/site.csv")), "cannot create: No such file or directory"},
  };
  for (const auto& [file, why] : said) EXPECT_EQ(file.why(), why);
  if (!tree.others()) GTEST_SKIP() << "another user's file needs root to make";
  EXPECT_EQ(EvidenceFile::append(tree.path("nobody.csv")).why(),
            "belongs to uid 65534, not to this user (uid " + std::to_string(geteuid()) + ")");
}

// A descriptor is closed with the object that holds it, and moves with it.
TEST(EvidenceFile, TheDescriptorIsOwnedOnce) {
  const Tree tree;
  int fd = -1;
  {
    EvidenceFile first = EvidenceFile::create(tree.path("a"));
    ASSERT_TRUE(first.ok());
    fd = first.fd();
    EvidenceFile second = std::move(first);
    EXPECT_EQ(second.fd(), fd);
    EXPECT_GE(fcntl(fd, F_GETFD), 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

}  // namespace
