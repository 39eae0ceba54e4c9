// SPDX-License-Identifier: Apache-2.0
// The leanest host loop around the driver, for the end-to-end comparison: the
// probe host's Modbus TCP link polls one meter device back to back and the
// snapshot text (code 801) of every round goes to standard output. What the
// probe adds to this (the value query, parsing its own snapshot back, status
// lines) is the probe's, not the driver's.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <json/value.h>

#include "bench/client_args.h"
#include "link/kvxlink.h"
#include "meter/qrm710.h"

int main(int argc, char** argv) {
  const std::optional<ClientArgs> args = parse_client_args(argc, argv);
  if (!args) return 2;
  const long rounds = args->rounds;
  QRM710 meter;
  meter.device_id = 1;
  meter.InitSetting(Json::Value(Json::objectValue));
  kvxlink::Settings settings;
  settings.host = args->host;
  settings.port = args->port;
  kvxlink::Link link(settings);
  if (!link.open()) {
    std::fprintf(stderr, "%s\n", link.last_error().c_str());
    return 1;
  }
  std::vector<char> text(8192);
  long completed = 0;
  Pacer pacer(args->interval_ms);
  for (long round = 0; round < rounds; ++round) {
    pacer.wait();
    if (!kvxlink::poll_round(meter, link)) continue;
    int size = 0;
    if (meter.DeviceIoControl(801, nullptr, 0, text.data(), static_cast<int>(text.size()), size) != 0) continue;
    std::fwrite(text.data(), 1, static_cast<std::size_t>(size), stdout);
    std::fflush(stdout);
    ++completed;
  }
  return completed == rounds ? 0 : 1;
}
