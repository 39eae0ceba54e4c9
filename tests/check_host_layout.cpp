// SPDX-License-Identifier: Apache-2.0
// Compares the host framework's layout, as the headers this program is
// compiled against declare it, with the layout qrm710.so was built for
// (host_layout.txt): the size of each host object the plug-in touches, the
// offset and size of each host field it reads or writes, and the virtual slot
// of each operation. The plug-in's code has all of these compiled in, so a
// host that differs in any of them would be read and written at the wrong
// places; the dynamic loader, which binds by name only, would not notice.
//
// Built by the plug-in's tests against its own host/ headers, and by an
// integrator against the host's real ones (a folder holding host/kvx_device.h,
// host/provider.h, host/rule_value.h and host/ttime.h), with the compiler
// the host is built with:
//
//   g++ -std=c++17 -I HOST_HEADERS $(pkg-config --cflags jsoncpp) check_host_layout.cpp -o check_host_layout
//   ./check_host_layout /usr/share/qrm710/host_layout.txt
//
// Nothing of the host is called, so it links without the host's libraries. A
// field or operation the host's headers lack, or name otherwise, stops the
// compile at its row: that is a difference too.
// Prints each difference (what, expected, found) and exits 1 if there is
// any, 0 if the layouts agree, 2 if the manifest cannot be used.
// `--print` lists the layout found instead, in the manifest's form.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <istream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/kvx_device.h"
#include "host/provider.h"
#include "host/rule_value.h"
#include "host/ttime.h"

namespace {

// The manifest's column for the processor this program is built for.
const char* processor() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__mips__) && defined(__MIPSEL__) && _MIPS_SIM == _ABIO32
  return "mipsel";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "i386";
#else
  return "unknown";
#endif
}

// The slot a virtual operation occupies, from its member function pointer as
// the Itanium C++ ABI represents it (GCC and Clang on every processor here):
// two words, a pointer and an adjustment. For a virtual operation the
// pointer word holds 1 + the slot's byte offset in the virtual table. ARM,
// AArch64 and MIPS use the ABI's variant, since their function addresses may
// be odd (an instruction-set bit): there the pointer word holds the plain
// byte offset and the adjustment word carries the virtual flag (2 *
// adjustment + 1). -1 for an operation that is not virtual.
template <typename Pmf>
long slot_of(Pmf pmf) {
  static_assert(sizeof(Pmf) == 2 * sizeof(std::ptrdiff_t), "an Itanium C++ ABI member function pointer");
  std::ptrdiff_t words[2];
  std::memcpy(words, &pmf, sizeof words);
#if defined(__mips__) || defined(__arm__) || defined(__aarch64__)
  if ((words[1] & 1) == 0) return -1;
  return static_cast<long>(words[0] / static_cast<std::ptrdiff_t>(sizeof(void*)));
#else
  if ((words[0] & 1) == 0) return -1;
  return static_cast<long>((words[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)));
#endif
}

// A class's slot count: the slot of the first operation a class derived from
// it adds. Never defined nor instantiated; only its pointers are taken.
template <typename Base>
struct Extended : Base {
  virtual void added();
};
template <typename Base>
long slots_of() {
  return slot_of(&Extended<Base>::added);
}

struct Entry {
  std::string kind;  // size, offset, slot or slots
  std::string name;
  long value;
};

// offsetof on the framework's classes, which are polymorphic and so not
// standard-layout: conditionally supported in C++17, and GCC and Clang give
// the offset for single inheritance, warning that they do. The fields are
// measured in SPModbus, the object a driver derives from, which is where the
// plug-in's code finds them; under single inheritance each base starts at 0,
// so that is also their offset in the class that declares them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define QRM710_FIELD(object, owner, field)                                                 \
  Entry{"offset", #owner "::" #field, static_cast<long>(offsetof(object, field))}, Entry { \
    "size", #owner "::" #field, static_cast<long>(sizeof(object::field))                   \
  }
#define QRM710_SIZE(type) \
  Entry { "size", #type, static_cast<long>(sizeof(type)) }
#define QRM710_SLOT(owner, operation, pointer) \
  Entry { "slot", #owner "::" operation, slot_of(pointer) }
#define QRM710_SLOTS(type) \
  Entry { "slots", #type, slots_of<type>() }

std::vector<Entry> found_layout() {
  using D = VDeviceInterface;
  using V = KVXVDevice;
  using S = KVXSPDevice;
  using M = SPModbus;
  return {
      QRM710_SIZE(VDeviceInterface),
      QRM710_SIZE(KVXVDevice),
      QRM710_SIZE(KVXSPDevice),
      QRM710_SIZE(SPModbus),
      QRM710_SIZE(Provider),
      QRM710_SIZE(KVXSPDeviceProvider),
      QRM710_SIZE(rule_value),
      QRM710_SIZE(ttime),

      QRM710_FIELD(SPModbus, VDeviceInterface, device_id),
      QRM710_FIELD(SPModbus, VDeviceInterface, device_type),
      QRM710_FIELD(SPModbus, VDeviceInterface, controller_db_flag),
      QRM710_FIELD(SPModbus, KVXVDevice, data_status),
      QRM710_FIELD(SPModbus, KVXVDevice, last_update),
      QRM710_FIELD(SPModbus, KVXVDevice, check_names),
      QRM710_FIELD(SPModbus, KVXVDevice, check_values),
      QRM710_FIELD(SPModbus, KVXVDevice, rule_batch),
      QRM710_FIELD(SPModbus, KVXVDevice, check_triggered),
      QRM710_FIELD(SPModbus, KVXVDevice, completion_mark),
      QRM710_FIELD(SPModbus, KVXSPDevice, baud_rate),
      QRM710_FIELD(SPModbus, SPModbus, exchange_state),
      QRM710_FIELD(SPModbus, SPModbus, rx_registers),
      QRM710_FIELD(SPModbus, SPModbus, modbus_flag),
      // The plug-in destroys the batch's elements: all of them its own code.
      QRM710_FIELD(rule_value, rule_value, rule_id),
      QRM710_FIELD(rule_value, rule_value, signal_id),
      QRM710_FIELD(rule_value, rule_value, name),
      QRM710_FIELD(rule_value, rule_value, expression),
      QRM710_FIELD(rule_value, rule_value, value),
      QRM710_FIELD(rule_value, rule_value, level),
      QRM710_FIELD(rule_value, rule_value, unit),
      QRM710_FIELD(rule_value, rule_value, message),
      QRM710_FIELD(rule_value, rule_value, timestamp),
      QRM710_FIELD(rule_value, rule_value, triggered),
      // The calendar value goes into the record byte for byte.
      QRM710_FIELD(ttime, ttime, year),
      QRM710_FIELD(ttime, ttime, month),
      QRM710_FIELD(ttime, ttime, day),
      QRM710_FIELD(ttime, ttime, hour),
      QRM710_FIELD(ttime, ttime, minute),
      QRM710_FIELD(ttime, ttime, second),

      // Slots 8 and 9 are the destructor's (complete and deleting), which no
      // pointer can name: each class's slot count pins them.
      QRM710_SLOT(VDeviceInterface, "Get_Value", &D::Get_Value),
      QRM710_SLOT(VDeviceInterface, "LoadFromCache(string)",
                  static_cast<int (D::*)(const std::string&)>(&D::LoadFromCache)),
      QRM710_SLOT(VDeviceInterface, "LoadFromCache(bytes)",
                  static_cast<int (D::*)(const unsigned char*, int)>(&D::LoadFromCache)),
      QRM710_SLOT(VDeviceInterface, "DataId", &D::DataId),
      QRM710_SLOT(VDeviceInterface, "DeviceType", &D::DeviceType),
      QRM710_SLOT(VDeviceInterface, "DeviceIoControl", &D::DeviceIoControl),
      QRM710_SLOT(VDeviceInterface, "RoundDone", &D::RoundDone),
      QRM710_SLOT(VDeviceInterface, "UseControllerDb", &D::UseControllerDb),
      QRM710_SLOT(VDeviceInterface, "Reset", &D::Reset),
      QRM710_SLOT(VDeviceInterface, "InitV", &D::InitV),
      QRM710_SLOT(VDeviceInterface, "Init", &D::Init),
      QRM710_SLOT(VDeviceInterface, "InitSetting", &D::InitSetting),
      QRM710_SLOT(VDeviceInterface, "IsSupportDevice", &D::IsSupportDevice),
      QRM710_SLOT(KVXVDevice, "GetChildVDevice", &V::GetChildVDevice),
      QRM710_SLOT(KVXVDevice, "GetAllChildVDevices", &V::GetAllChildVDevices),
      QRM710_SLOT(KVXVDevice, "SendSP", &V::SendSP),
      QRM710_SLOT(KVXVDevice, "SendDelayData", &V::SendDelayData),
      QRM710_SLOT(KVXVDevice, "SendDoData", &V::SendDoData),
      QRM710_SLOT(KVXVDevice, "ReadDi", &V::ReadDi),
      QRM710_SLOT(KVXVDevice, "ReadAi", &V::ReadAi),
      QRM710_SLOT(KVXVDevice, "Get_SP_Value", &V::Get_SP_Value),
      QRM710_SLOT(KVXSPDevice, "Reset", &S::Reset),
      QRM710_SLOT(KVXSPDevice, "RefreshStatus", &S::RefreshStatus),
      QRM710_SLOT(KVXSPDevice, "process", &S::process),
      QRM710_SLOT(KVXSPDevice, "IsProcessing", &S::IsProcessing),
      QRM710_SLOT(KVXSPDevice, "IsStalled", &S::IsStalled),
      QRM710_SLOT(KVXSPDevice, "SendData", &S::SendData),
      QRM710_SLOT(KVXSPDevice, "SendParityData", &S::SendParityData),
      QRM710_SLOT(KVXSPDevice, "OpenPort", &S::OpenPort),
      QRM710_SLOT(KVXSPDevice, "ClosePort", &S::ClosePort),
      QRM710_SLOT(SPModbus, "InitSetting", &M::InitSetting),
      QRM710_SLOT(SPModbus, "process_payload", &M::process_payload),
      QRM710_SLOT(SPModbus, "on_error", &M::on_error),
      QRM710_SLOT(KVXSPDeviceProvider, "create", &KVXSPDeviceProvider::create),

      QRM710_SLOTS(VDeviceInterface),
      QRM710_SLOTS(KVXVDevice),
      QRM710_SLOTS(KVXSPDevice),
      QRM710_SLOTS(SPModbus),
      QRM710_SLOTS(Provider),
      QRM710_SLOTS(KVXSPDeviceProvider),
  };
}
#pragma GCC diagnostic pop

std::string key_of(const Entry& entry) { return entry.kind + " " + entry.name; }

// The manifest: '#' comments and blank lines; a header row "kind name" and
// one column a processor; then one row an entry.
struct Manifest {
  std::map<std::string, long> values;  // by key_of
  std::vector<std::string> order;
};

bool read_manifest(std::istream& in, const std::string& column, Manifest& manifest, std::string& error) {
  std::vector<std::string> header;
  std::size_t index = 0;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    std::istringstream words(line);
    std::vector<std::string> cells;
    for (std::string cell; words >> cell;) cells.push_back(cell);
    if (header.empty()) {
      header = cells;
      index = static_cast<std::size_t>(std::find(header.begin(), header.end(), column) - header.begin());
      if (header.size() < 3 || header[0] != "kind" || header[1] != "name") {
        error = "line " + std::to_string(number) + ": not the header row (kind name PROCESSOR...)";
        return false;
      }
      if (index < 2 || index == header.size()) {
        error = "no column for " + column;
        return false;
      }
      continue;
    }
    long value = 0;
    std::size_t used = 0;
    bool number_ok = cells.size() == header.size();
    if (number_ok) {
      try {
        value = std::stol(cells[index], &used);
      } catch (const std::exception&) {
        number_ok = false;
      }
    }
    if (!number_ok || used != cells[index].size()) {
      error = "line " + std::to_string(number) + ": not a row of " + std::to_string(header.size()) + " cells";
      return false;
    }
    const std::string key = cells[0] + " " + cells[1];
    if (!manifest.values.emplace(key, value).second) {
      error = "line " + std::to_string(number) + ": " + key + " twice";
      return false;
    }
    manifest.order.push_back(key);
  }
  if (header.empty()) {
    error = "no header row";
    return false;
  }
  return true;
}

// Prints each difference; returns how many there are.
int compare(const std::vector<Entry>& found, const Manifest& manifest) {
  int differences = 0;
  std::map<std::string, long> seen;
  for (const Entry& entry : found) {
    const std::string key = key_of(entry);
    seen.emplace(key, entry.value);
    const auto expected = manifest.values.find(key);
    if (expected == manifest.values.end()) {
      std::printf("%s: not in the manifest, found %ld\n", key.c_str(), entry.value);
      ++differences;
    } else if (expected->second != entry.value) {
      std::printf("%s: expected %ld, found %ld\n", key.c_str(), expected->second, entry.value);
      ++differences;
    }
  }
  for (const std::string& key : manifest.order) {
    if (seen.count(key) == 0) {
      std::printf("%s: expected %ld, not measured by this program\n", key.c_str(), manifest.values.at(key));
      ++differences;
    }
  }
  return differences;
}

void print_layout(const std::vector<Entry>& found) {
  std::printf("kind    name    %s\n", processor());
  for (const Entry& entry : found) std::printf("%-6s  %s  %ld\n", entry.kind.c_str(), entry.name.c_str(), entry.value);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Entry> found = found_layout();
  if (argc == 2 && std::strcmp(argv[1], "--print") == 0) {
    print_layout(found);
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s host_layout.txt | --print\n", argv[0]);
    return 2;
  }
  std::ifstream file(argv[1]);
  if (!file) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 2;
  }
  Manifest manifest;
  std::string error;
  if (!read_manifest(file, processor(), manifest, error)) {
    std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], error.c_str());
    return 2;
  }
  const int differences = compare(found, manifest);
  if (differences > 0) {
    std::printf("the host's layout on %s differs from the plug-in's in %d of %zu entries\n", processor(), differences,
                manifest.order.size());
    return 1;
  }
  std::printf("the host's layout on %s is the plug-in's: %zu entries agree\n", processor(), manifest.order.size());
  return 0;
}
