// SPDX-License-Identifier: Apache-2.0
// Why a serial device cannot be opened, said so that the one who typed its
// name knows what to do: not a serial device, the group that may open it, or
// the serial ports there are instead.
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
// with what to try. `group` owns the device (permission denied), `ports` are
// those there are (no such device).
std::string open_error(const std::string& path, int error, const std::string& group,
                       const std::vector<std::string>& ports);

// The errno a path gets before anything is opened: ENOENT when it does not
// exist, ENOTTY when it is not a character device; 0 otherwise.
int check_path(const std::string& path);

// The group owning `path` ("dialout" when it cannot be told).
std::string device_group(const std::string& path);

}  // namespace kvxlink::serial
