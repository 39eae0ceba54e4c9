// SPDX-License-Identifier: Apache-2.0
// --log's copy of the output, in this process: whatever prints, through C's
// stdio or C++'s streams, on either stream, lands in the log line by line in
// the order it was written, still reaching the screen; a line drawn over
// itself leaves what a terminal keeps; muted output reaches the screen alone.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "probe/log_file.h"
#include "probe/output_tee.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A log in a file of its own, and descriptors 1 and 2 sent to files for the
// test, so that what reaches the screen can be read back.
class OutputTeeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/qrm710-tee-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir_ = folder;
    std::fflush(stdout);
    std::fflush(stderr);
    std::cout.flush();
    saved_[0] = dup(STDOUT_FILENO);
    saved_[1] = dup(STDERR_FILENO);
    const int out = ::open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    ASSERT_GE(err, 0);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    ::close(out);
    ::close(err);
  }
  void TearDown() override {
    std::fflush(stdout);
    std::fflush(stderr);
    std::cout.flush();
    dup2(saved_[0], STDOUT_FILENO);
    dup2(saved_[1], STDERR_FILENO);
    ::close(saved_[0]);
    ::close(saved_[1]);
    // What a failed check printed while the descriptors were the test's.
    if (HasFailure()) std::cerr << read_file(dir_ + "/out") << read_file(dir_ + "/err");
    for (const char* name : {"/out", "/err", "/log"}) ::unlink((dir_ + name).c_str());
    ::rmdir(dir_.c_str());
  }
  std::string log_path() const { return dir_ + "/log"; }
  std::string screen(const char* name) {
    std::fflush(stdout);
    std::cout.flush();
    return read_file(dir_ + name);
  }

  std::string dir_;
  int saved_[2] = {-1, -1};
};

TEST_F(OutputTeeTest, EveryWayOfPrintingLandsInOrderAndStillReachesTheScreen) {
  {
    LogFile log(log_path());
    std::string error;
    ASSERT_TRUE(log.open(error)) << error;
    OutputTee tee(log);
    std::cout << "meter: simulated" << std::endl;
    std::puts("SPModbus get error");  // the driver's error hook
    std::cout.write("rvSize is 0\n", 12);
    std::cout.flush();
    std::fputs("06:58:40.671662 tx unit 1: 01 03\n", stderr);  // the trace
    std::printf("half a line, ");
    std::cerr << "qrm710-probe: interrupted by SIGINT" << std::endl;
    std::printf("its end\n");
    std::clog << "clog\n";
    std::cout << "a last line without its end";
  }
  const std::string logged = read_file(log_path());
  EXPECT_EQ(logged,
            "meter: simulated\nSPModbus get error\nrvSize is 0\n06:58:40.671662 tx unit 1: 01 03\n"
            "qrm710-probe: interrupted by SIGINT\nhalf a line, its end\nclog\na last line without its end\n");
  EXPECT_EQ(screen("/out"),
            "meter: simulated\nSPModbus get error\nrvSize is 0\nhalf a line, its end\na last line without its end");
  EXPECT_EQ(screen("/err"), "06:58:40.671662 tx unit 1: 01 03\nqrm710-probe: interrupted by SIGINT\nclog\n");
  // The streams are back as they were.
  std::cout << "after" << std::endl;
  EXPECT_EQ(read_file(log_path()), logged);
}

TEST_F(OutputTeeTest, TheLogKeepsWhatATerminalWouldShow) {
  struct Case {
    const char* printed;
    const char* logged;
  };
  const Case cases[] = {
      {"scan: 1 of 247\r\x1b[Kscan: 2 of 247\r\x1b[K--slave 1  # answered\n", "--slave 1  # answered\n"},
      {"\x1b[H\x1b[2Jdrawn\x1b[K\n\x1b[J", "drawn\n"},
      {"a CRLF line\r\n", "a CRLF line\n"},
      {"progress left drawn over\r\x1b[K", ""},
      {"\x1b[31mred\x1b[0m\n", "red\n"},
  };
  for (const Case& c : cases) {
    ::unlink(log_path().c_str());
    {
      LogFile log(log_path());
      std::string error;
      ASSERT_TRUE(log.open(error)) << error;
      OutputTee tee(log);
      std::cerr << c.printed << std::flush;
    }
    EXPECT_EQ(read_file(log_path()), c.logged) << c.printed;
  }
}

TEST_F(OutputTeeTest, MutedOutputReachesTheScreenAlone) {
  {
    LogFile log(log_path());
    std::string error;
    ASSERT_TRUE(log.open(error)) << error;
    OutputTee tee(log);
    std::cout << "before" << std::endl;
    {
      OutputTee::Mute quiet(tee);
      std::cout << "round 1 completed (the screen's)" << std::endl;
      std::puts("muted too");
    }
    log.write("round 1 completed (the log's)\n");
    std::cout << "after" << std::endl;
  }
  EXPECT_EQ(read_file(log_path()), "before\nround 1 completed (the log's)\nafter\n");
  EXPECT_EQ(screen("/out"), "before\nround 1 completed (the screen's)\nmuted too\nafter\n");
}

TEST_F(OutputTeeTest, AppendsAndEndsALineALostPlugCutOff) {
  {
    std::ofstream old(log_path(), std::ios::binary);
    old << "yesterday\ncut of";
  }
  {
    LogFile log(log_path());
    std::string error;
    ASSERT_TRUE(log.open(error)) << error;
    log.write("today\n");
    log.sync();
    EXPECT_EQ(log.error(), "");
  }
  EXPECT_EQ(read_file(log_path()), "yesterday\ncut of\ntoday\n");
}

}  // namespace
