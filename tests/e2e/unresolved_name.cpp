// SPDX-License-Identifier: Apache-2.0
// Preloaded into the probe by the end-to-end tests: a host name that does not
// resolve (QRM710_UNRESOLVED, e.g. meter.site), answered EAI_NONAME here so
// that no test ever asks a name server. Every other name goes to the C
// library.
#include <dlfcn.h>
#include <netdb.h>

#include <cstdlib>
#include <cstring>

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** found) {
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  const char* unresolved = std::getenv("QRM710_UNRESOLVED");
  if (node != nullptr && unresolved != nullptr && std::strcmp(node, unresolved) == 0) return EAI_NONAME;
  return real(node, service, hints, found);
}
