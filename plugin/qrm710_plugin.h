// What a host resolves in qrm710.so.
#pragma once

#include <memory>
#include <vector>

#include "host/provider.h"

using get_providers_fn = std::vector<std::shared_ptr<Provider>> (*)();

constexpr const char* qrm710_entry_point = "get_providers";
