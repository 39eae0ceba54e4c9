// SPDX-License-Identifier: Apache-2.0
// The command line the end-to-end comparison gives its C++ clients:
// --tcp HOST:PORT [--rounds N].
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

struct ClientArgs {
  std::string host;
  int port = 0;
  long rounds = 1;
};

inline std::optional<ClientArgs> parse_client_args(int argc, char** argv) {
  std::string tcp;
  ClientArgs args;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--tcp") == 0) tcp = argv[i + 1];
    if (std::strcmp(argv[i], "--rounds") == 0) args.rounds = std::atol(argv[i + 1]);
  }
  const std::size_t colon = tcp.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "usage: %s --tcp HOST:PORT [--rounds N]\n", argv[0]);
    return std::nullopt;
  }
  args.host = tcp.substr(0, colon);
  args.port = std::atoi(tcp.c_str() + colon + 1);
  return args;
}
