// SPDX-License-Identifier: Apache-2.0
// What opening a serial device that cannot be opened says: the ports there
// are (from a listing the test hands in, not the machine's), who may open
// it, "not a serial device"; and that the real port says so of a regular
// file, a directory, /dev/null and a path that does not exist.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/kvxlink.h"
#include "link/serial_ports.h"

namespace {

namespace serial = kvxlink::serial;

// Builds a lister over a fixed map. The lambda holds its own copy, so it may outlive the argument,
// and a directory not in the map lists as empty.
serial::Lister listing(std::map<std::string, std::vector<std::string>> directories) {
  return [directories](const std::string& directory) {
    const auto found = directories.find(directory);
    return found == directories.end() ? std::vector<std::string>{} : found->second;
  };
}

TEST(SerialPorts, TheKindsOfPortsInNumberOrder) {
  // The names are shuffled on purpose, and "null", "tty" and "ttySX" are there to be left out:
  // none is a known prefix followed by a number.
  const auto ports = serial::existing_ports(listing({
      {"/dev", {"ttyS10", "ttyS1", "null", "ttyACM0", "tty", "ttyS0", "ttyUSB1", "ttySX", "ttyUSB0", "ttyS2"}},
      {"/dev/serial/by-id", {"usb-FTDI_FT232R-if00-port0"}},
  }));
  // ttyS2 comes before ttyS10, which sorting as text would reverse, and the kinds keep a fixed
  // order: ttyS, ttyUSB, ttyACM, then by-id.
  EXPECT_EQ(ports,
            (std::vector<std::string>{"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS10", "/dev/ttyUSB0",
                                      "/dev/ttyUSB1", "/dev/ttyACM0", "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0"}));
  // Three ports in a row, ttyS0 to ttyS2, shrink to a range; ttyS10 stands apart after the gap,
  // and a pair such as ttyUSB0 and ttyUSB1 is still written out.
  EXPECT_EQ(serial::ports_text(ports),
            "/dev/ttyS0 to /dev/ttyS2, /dev/ttyS10, /dev/ttyUSB0, /dev/ttyUSB1, /dev/ttyACM0, "
            "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0");
  EXPECT_TRUE(serial::existing_ports(listing({})).empty());
}

TEST(SerialPorts, WhyAPortDidNotOpenAndWhatToDo) {
  struct Case {
    int error;
    std::vector<std::string> ports;
    const char* said;
  };
  // The ports found matter for ENOENT, with one wording for some and another for none. ENOTTY and
  // EISDIR read the same, while EBUSY shows the system's own error text.
  const Case cases[] = {
      {ENOENT,
       {"/dev/ttyUSB0", "/dev/ttyUSB1"},
       "cannot open /dev/ttyUSB3: no such device; serial ports here: /dev/ttyUSB0, /dev/ttyUSB1"},
      {ENOENT,
       {},
       "cannot open /dev/ttyUSB3: no such device, and no serial port here (/dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*, "
       "/dev/serial/by-id/*)"},
      {EACCES,
       {},
       "cannot open /dev/ttyUSB3: permission denied: the user must be in the dialout group (sudo usermod -aG dialout "
       "$USER, then log in again)"},
      {ENOTTY, {}, "cannot open /dev/ttyUSB3: not a serial device"},
      {EISDIR, {}, "cannot open /dev/ttyUSB3: not a serial device"},
      {EBUSY, {}, "cannot open /dev/ttyUSB3: Device or resource busy"},
  };
  // The same hint goes into each case, but only the EACCES text may contain it.
  const std::string access = serial::access_hint("root", "dialout", 0660);
  for (const Case& c : cases) EXPECT_EQ(serial::open_error("/dev/ttyUSB3", c.error, access, c.ports), c.said);
}

// The group to join is the device's own, and only one whose members may open
// it; a device only its owner (or root's group) can open names no group.
TEST(SerialPorts, WhoMayOpenADevice) {
  struct Case {
    const char* owner;
    const char* group;
    unsigned mode;
    const char* said;
  };
  // A group is offered only if it can both read and write and is not root's: 0660 with dialout
  // qualifies, 0640 does not since the group cannot write. 020660 carries the character device bit
  // of st_mode, which must not change the answer.
  const Case cases[] = {
      {"root", "dialout", 0660,
       "the user must be in the dialout group (sudo usermod -aG dialout $USER, then log in again)"},
      {"root", "uucp", 020660, "the user must be in the uucp group (sudo usermod -aG uucp $USER, then log in again)"},
      {"root", "root", 0600,
       "only root can open it (root:root 0600): run the probe as root, or give the device a group to join with a "
       "udev rule (GROUP=\"dialout\", MODE=\"0660\")"},
      {"root", "root", 0660,
       "only root and the root group can open it (root:root 0660): run the probe as root, or give the device a "
       "group to join with a udev rule (GROUP=\"dialout\", MODE=\"0660\")"},
      {"root", "dialout", 0640,
       "only root can open it (root:dialout 0640): run the probe as root, or give the device a group to join with a "
       "udev rule (GROUP=\"dialout\", MODE=\"0660\")"},
      {"modem", "dialout", 0600,
       "only modem can open it (modem:dialout 0600): run the probe as modem, or give the device a group to join "
       "with a udev rule (GROUP=\"dialout\", MODE=\"0660\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(serial::access_hint(c.owner, c.group, c.mode), c.said) << c.owner << c.group;
}

// Goes through Link and the real port, with nothing handed in, so the errors come from the system
// itself.
TEST(SerialPorts, TheRealPortSaysWhatAPathIs) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char dir_template[] = "/tmp/qrm710-ports-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string file = dir + "/not-a-port";
  // Only the path is needed: the file is made empty and closed before the link tries it.
  const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  struct Case {
    std::string path;
    std::string said;
  };
  // The last path lies in the directory just made, so nothing can exist there whatever ports the
  // machine has.
  const Case cases[] = {
      {file, "cannot open " + file + ": not a serial device"},
      {dir, "cannot open " + dir + ": not a serial device"},
      {"/dev/null", "cannot open /dev/null: not a serial device"},
      {dir + "/ttyUSB9", "cannot open " + dir + "/ttyUSB9: no such device"},
  };
  for (const Case& c : cases) {
    kvxlink::Settings settings;
    settings.transport = kvxlink::Settings::Transport::rtu;
    settings.device = c.path;
    kvxlink::Link link(settings);
    EXPECT_FALSE(link.open());
    // Only the start is compared, because the text for a missing device goes on to the machine's
    // own ports, which differ from one host to the next.
    EXPECT_EQ(link.last_error().substr(0, c.said.size()), c.said) << link.last_error();
  }
  // rmdir removes only an empty directory, so the file goes first.
  unlink(file.c_str());
  rmdir(dir.c_str());
}

}  // namespace
