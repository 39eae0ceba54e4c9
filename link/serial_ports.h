// SPDX-License-Identifier: Apache-2.0
// Why a serial device cannot be opened, said so that the one who typed its
// name knows what to do: not a serial device, who may open it, or the serial
// ports there are instead.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kvxlink::serial {

// The names in a directory (not . and ..); empty when it cannot be read.
using Lister = std::function<std::vector<std::string>(const std::string& directory)>;
std::vector<std::string> list_directory(const std::string& directory);

// The serial ports `list` shows, as paths: /dev/ttyS*, /dev/ttyUSB*,
// /dev/ttyACM*, then /dev/serial/by-id/*, each kind in number order.
std::vector<std::string> existing_ports(const Lister& list);

// "/dev/ttyS0 to /dev/ttyS31, /dev/ttyUSB0": runs of numbered names shortened.
std::string ports_text(const std::vector<std::string>& ports);

// Why `path` did not open, errno `error`: "cannot open PATH: " and the reason
// with what to try. `access` says who may open it (permission denied:
// access_hint()), `ports` are those there are (no such device).
std::string open_error(const std::string& path, int error, const std::string& access,
                       const std::vector<std::string>& ports);

// Who may open a device owned by `owner` and `group` with permission bits
// `mode`, and what to do: the group to join when its group may read and
// write it (and is not root's); else that only its owner (and root's group)
// can, with how to give the device a group.
std::string access_hint(const std::string& owner, const std::string& group, unsigned mode);

// The errno a path gets before anything is opened: ENOENT when it does not
// exist, ENOTTY when it is not a character device; 0 otherwise.
int check_path(const std::string& path);

// access_hint() of `path`, or that of a device of the dialout group when its
// owners cannot be told.
std::string device_access(const std::string& path);

}  // namespace kvxlink::serial
