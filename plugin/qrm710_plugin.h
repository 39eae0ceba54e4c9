// SPDX-License-Identifier: Apache-2.0
// What a host resolves in qrm710.so.
#pragma once

#include <memory>
#include <vector>

#include "host/provider.h"

#if defined(__clang__)
// The host resolves this name with dlsym and calls it as C++; only the symbol
// name is C.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" std::vector<std::shared_ptr<Provider>> get_providers();
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

using get_providers_fn = std::vector<std::shared_ptr<Provider>> (*)();

constexpr const char* qrm710_entry_point = "get_providers";
