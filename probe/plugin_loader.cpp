// SPDX-License-Identifier: Apache-2.0
#include "probe/plugin_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <stdexcept>

#include "plugin/qrm710_plugin.h"

Plugin::Plugin(const std::string& path) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error(std::string("cannot load the plug-in: ") + dlerror());
  void* symbol = dlsym(handle_, qrm710_entry_point);
  if (symbol == nullptr) {
    dlclose(handle_);
    throw std::runtime_error(path + " has no " + qrm710_entry_point);
  }
  get_providers_fn entry;
  std::memcpy(&entry, &symbol, sizeof entry);
  providers_ = entry();
  for (const auto& provider : providers_) {
    provider_ = dynamic_cast<const KVXSPDeviceProvider*>(provider.get());
    if (provider_ != nullptr) return;
  }
  providers_.clear();
  dlclose(handle_);
  throw std::runtime_error(path + " hands out no device provider");
}

Plugin::~Plugin() {
  providers_.clear();
  dlclose(handle_);
}

namespace {

// The probe's own directory, as the kernel names it; empty if unknown.
std::string own_directory() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  const std::string path(self, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/'));
}

// `relative` from `dir`, its leading "../" taken off `dir`, so that messages
// name /usr/lib/..., not /usr/bin/../lib/...
std::string from(std::string dir, std::string relative) {
  if (!relative.empty() && relative.front() == '/') return relative;
  while (relative.compare(0, 3, "../") == 0 && dir.rfind('/') != std::string::npos && dir.rfind('/') > 0) {
    dir.erase(dir.rfind('/'));
    relative.erase(0, 3);
  }
  return dir + '/' + relative;
}

}  // namespace

std::string default_plugin() {
  const std::string dir = own_directory();
  if (dir.empty()) return QRM710_INSTALLED_PLUGIN;
  for (const char* relative : {"qrm710.so", "../qrm710.so"}) {
    const std::string candidate = from(dir, relative);
    if (access(candidate.c_str(), R_OK) == 0) return candidate;
  }
  // Else the installed one, named in the error if it is not there either.
  return from(dir, QRM710_INSTALLED_PLUGIN);
}
