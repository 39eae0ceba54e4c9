// SPDX-License-Identifier: Apache-2.0
// A serial device taken for one process: the lock file convention (made with
// our pid, refused while a live process holds it, taken over from a process
// that is gone, removed on close), the tty's exclusive mode, and who holds a
// device as /proc tells. Lock files go to a directory of the test's own.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/kvxlink.h"
#include "link/serial_lock.h"
#include "tests/link/line_fixture.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A child process that waits until its pipe closes, having opened `device`
// first when one is given; ended by its own pid.
struct Child {
  pid_t pid = -1;
  int release = -1;

  explicit Child(const char* device = nullptr) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      ::close(pipe_fds[1]);
      if (device != nullptr && ::open(device, O_RDWR | O_NOCTTY) < 0) _exit(1);
      char byte;
      while (read(pipe_fds[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    ::close(pipe_fds[0]);
    release = pipe_fds[1];
  }
  ~Child() { end(); }
  void end() {
    if (release >= 0) ::close(release);
    release = -1;
    if (pid > 0) waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

class SerialLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qrm710-lock-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    locks = pattern;
    ASSERT_TRUE(pty.open());
  }
  void TearDown() override {
    std::remove(kvxlink::serial::SerialLock(locks).path_for(pty.path).c_str());
    rmdir(locks.c_str());
  }
  kvxlink::Settings settings() const {
    kvxlink::Settings s;
    s.transport = kvxlink::Settings::Transport::rtu;
    s.device = pty.path;
    s.lock_dir = locks;
    return s;
  }
  std::string lock_file() const { return kvxlink::serial::SerialLock(locks).path_for(pty.path); }
  void write_lock(pid_t pid) const {
    std::ofstream file(lock_file());
    file << "      " << pid << "\n";
  }

  std::string locks;
  Pty pty;
};

TEST(SerialLockNames, LockFilesAreNamedAfterTheDevice) {
  const kvxlink::serial::SerialLock lock("/var/lock");
  EXPECT_EQ(lock.path_for("/dev/ttyS0"), "/var/lock/LCK..ttyS0");
  EXPECT_EQ(lock.path_for("/no/such/ttyUSB9"), "/var/lock/LCK..ttyUSB9");
  const struct {
    std::vector<std::string> holders;
    const char* text;
  } cases[] = {
      {{}, "in use by another program"},
      {{"1234 (minicom)"}, "in use by process 1234 (minicom)"},
      {{"1234 (minicom)", "99 (cu)"}, "in use by processes 1234 (minicom), 99 (cu)"},
  };
  for (const auto& c : cases) EXPECT_EQ(kvxlink::serial::in_use_text(c.holders), c.text);
}

TEST_F(SerialLockTest, AnOpenPortHoldsItsLockFileAndExclusiveModeUntilClosed) {
  kvxlink::Link link(settings());
  ASSERT_TRUE(link.open()) << link.last_error();
  char pid[16];
  std::snprintf(pid, sizeof pid, "%10ld\n", static_cast<long>(getpid()));
  EXPECT_EQ(read_file(lock_file()), pid);
  EXPECT_NE(lock_file().find("/LCK..pts_"), std::string::npos) << lock_file();
  int exclusive = 0;
  ASSERT_EQ(ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);
  link.close();
  EXPECT_FALSE(exists(lock_file()));
}

TEST_F(SerialLockTest, ALiveHolderIsNamedAndAGoneOneTakenOver) {
  {
    Child holder;
    ASSERT_GT(holder.pid, 0);
    write_lock(holder.pid);
    kvxlink::Link link(settings());
    EXPECT_FALSE(link.open());
    EXPECT_EQ(link.last_error().rfind(
                  "cannot open " + pty.path + ": in use by process " + std::to_string(holder.pid) + " (", 0),
              0u)
        << link.last_error();
    EXPECT_NE(link.last_error().find("(lock file " + lock_file() + ")"), std::string::npos) << link.last_error();
    EXPECT_TRUE(exists(lock_file())) << "another process's lock file was removed";
  }
  // The holder is gone now: its lock file is stale.
  Child gone;
  const pid_t stale = gone.pid;
  gone.end();
  write_lock(stale);
  kvxlink::Link link(settings());
  ASSERT_TRUE(link.open()) << link.last_error();
  EXPECT_EQ(std::stol(read_file(lock_file())), static_cast<long>(getpid()));
}

TEST_F(SerialLockTest, WithoutALockDirectoryNoLockFileIsMade) {
  kvxlink::Settings s = settings();
  s.lock_dir = locks + "/none";
  kvxlink::Link link(s);
  ASSERT_TRUE(link.open()) << link.last_error();
  EXPECT_FALSE(exists(s.lock_dir));
}

TEST_F(SerialLockTest, ProcTellsWhoHasTheDeviceOpen) {
  Child holder(pty.path.c_str());
  ASSERT_GT(holder.pid, 0);
  // The child has the device open once it shows among its descriptors.
  std::vector<std::string> found;
  for (int i = 0; i < 500 && found.empty(); ++i) {
    found = kvxlink::serial::holders(pty.path);
    if (found.empty()) usleep(10000);
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].rfind(std::to_string(holder.pid) + " (", 0), 0u) << found[0];
}

}  // namespace
