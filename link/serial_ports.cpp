// SPDX-License-Identifier: Apache-2.0
#include "link/serial_ports.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kvxlink::serial {
namespace {

// Finds the serial ports of the machine and words the reason why one could not be opened.
// existing_ports() gets names from the lister it is handed, then filters and sorts them;
// ports_text() shortens the result, and open_error() picks by errno whether that list, the access
// text or the system's message follows the path. device_access() reads owner, group and mode from
// the file and has access_hint() turn them into advice. No state is kept between calls.
struct Kind {
  const char* directory;
  const char* prefix;  // of the names that are ports; "" for every name
};

constexpr Kind kinds[] = {
    {"/dev", "ttyS"},
    {"/dev", "ttyUSB"},
    {"/dev", "ttyACM"},
    {"/dev/serial/by-id", ""},
};

// ttyS0 and ttyUSB12 pass, ttyS and ttyS0x do not. The size test rules out the bare prefix, for
// which all_of would see an empty range and answer true.
bool numbered(const std::string& name, const std::string& prefix) {
  return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// The name's trailing number, -1 when it has none.
long number_of(const std::string& name, std::size_t& stem) {
  stem = name.size();
  while (stem > 0 && name[stem - 1] >= '0' && name[stem - 1] <= '9') --stem;
  // Nine digits at most keep stol within even a 32-bit long; a longer number counts as none, so
  // such a name never joins a run.
  if (stem == name.size() || name.size() - stem > 9) return -1;
  return std::stol(name.substr(stem));
}

}  // namespace

std::vector<std::string> list_directory(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

std::vector<std::string> existing_ports(const Lister& list) {
  std::vector<std::string> ports;
  for (const Kind& kind : kinds) {
    std::vector<std::string> names;
    for (const std::string& name : list(kind.directory))
      if (*kind.prefix == '\0' || numbered(name, kind.prefix)) names.push_back(name);
    // Shorter names first gives number order within one prefix: ttyS2 comes before ttyS10, which
    // plain text order would reverse.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (const std::string& name : names) ports.push_back(std::string(kind.directory) + "/" + name);
  }
  return ports;
}

std::string ports_text(const std::vector<std::string>& ports) {
  std::string text;
  for (std::size_t i = 0; i < ports.size();) {
    std::size_t stem = 0;
    const long first = number_of(ports[i], stem);
    std::size_t end = i + 1;
    while (first >= 0 && end < ports.size()) {
      std::size_t next_stem = 0;
      const long next = number_of(ports[end], next_stem);
      // The run continues while the number equals first plus the distance and the text before it
      // is the same: after /dev/ttyS4 at i, the entry two further on must be /dev/ttyS6.
      if (next != first + static_cast<long>(end - i) || ports[end].compare(0, next_stem, ports[i], 0, stem) != 0 ||
          next_stem != stem)
        break;
      ++end;
    }
    text += text.empty() ? "" : ", ";
    text += ports[i];
    // Only three or more ports are shortened. For a run of two, end goes back to i + 1, so that
    // the second is written by the next round instead of being skipped.
    if (end - i >= 3) {
      text += " to " + ports[end - 1];
    } else {
      end = i + 1;
    }
    i = end;
  }
  return text;
}

std::string open_error(const std::string& path, int error, const std::string& access,
                       const std::vector<std::string>& ports) {
  const std::string head = "cannot open " + path + ": ";
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      if (ports.empty())
        return head + "no such device, and no serial port here (/dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*, " +
               "/dev/serial/by-id/*)";
      return head + "no such device; serial ports here: " + ports_text(ports);
    case EACCES:
    case EPERM:
      return head + "permission denied: " + access;
    case ENOTTY:
    case EISDIR:
      return head + "not a serial device";
    default:
      return head + std::strerror(error);
  }
}

int check_path(const std::string& path) {
  struct stat status {};
  // Failures other than a missing path, such as a directory that may not be searched, give 0,
  // since they don't show what the path is.
  if (stat(path.c_str(), &status) != 0) return errno == ENOENT || errno == ENOTDIR ? ENOENT : 0;
  return S_ISCHR(status.st_mode) ? 0 : ENOTTY;
}

std::string access_hint(const std::string& owner, const std::string& group, unsigned mode) {
  // 0060 is read and write for the group, and both are needed. 0660 with group dialout gives the
  // advice to join it; 0640, or the group root, goes on to the text below.
  if ((mode & 0060) == 0060 && group != "root")
    return "the user must be in the " + group + " group (sudo usermod -aG " + group + " $USER, then log in again)";
  char bits[8];
  // The mask drops the file type that st_mode carries along: 020600 is shown as 0600.
  std::snprintf(bits, sizeof bits, "%04o", mode & 07777);
  const std::string who = (mode & 0060) == 0060 ? owner + " and the " + group + " group" : owner;
  return "only " + who + " can open it (" + owner + ":" + group + " " + bits + "): run the probe as " + owner +
         ", or give the device a group to join with a udev rule (GROUP=\"dialout\", MODE=\"0660\")";
}

// The reentrant lookups: a link may open on any thread.
std::string device_access(const std::string& path) {
  struct stat status {};
  // The entries found point into these buffers, which must therefore last until the names have
  // been handed to access_hint().
  char group_text[4096];
  char owner_text[4096];
  group group_entry{};
  passwd owner_entry{};
  group* found_group = nullptr;
  passwd* found_owner = nullptr;
  if (stat(path.c_str(), &status) == 0) {
    getgrgid_r(status.st_gid, &group_entry, group_text, sizeof group_text, &found_group);
    getpwuid_r(status.st_uid, &owner_entry, owner_text, sizeof owner_text, &found_owner);
  }
  // The pointers stay null when stat() fails, and the lookups set them to null when they find no
  // entry.
  if (found_group == nullptr || found_owner == nullptr) return access_hint("root", "dialout", 0660);
  return access_hint(found_owner->pw_name, found_group->gr_name, status.st_mode);
}

}  // namespace kvxlink::serial
