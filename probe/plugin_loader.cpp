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

std::string default_plugin() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    for (const char* relative : {"/qrm710.so", "/../qrm710.so", "/../lib/qrm710/qrm710.so"}) {
      const std::string candidate = dir + relative;
      if (access(candidate.c_str(), R_OK) == 0) return candidate;
    }
  }
#ifdef QRM710_PLUGIN_PATH
  return QRM710_PLUGIN_PATH;
#else
  return "qrm710.so";
#endif
}
