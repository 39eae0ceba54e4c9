// SPDX-License-Identifier: Apache-2.0
// qrm710-probe: runs the driver the way the gateway's host does, against a
// meter on a Modbus line (RTU or TCP) or against a built-in simulated meter.
// The plug-in is loaded with dlopen and get_providers; the host runtime
// (libqrm710host.so) provides the framework and the link performs the Modbus
// requests.
#include <cstdio>
#include <iostream>

#include "probe/evidence_files.h"
#include "probe/failure.h"
#include "probe/json_stream.h"
#include "probe/options.h"
#include "probe/probe.h"
#include "probe/stop.h"

namespace {

const char* const program = "qrm710-probe";

// Errors are one line on standard error, after whatever standard output holds.
int fail(int code, const std::string& message) {
  std::cout.flush();
  std::cerr << program << ": " << message << std::endl;
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parse_options(argc, argv);
  } catch (const UsageError& e) {
    return fail(exit_usage, std::string(e.what()) + " (see --help)");
  }
  if (options.help || options.version) {
    std::fputs((options.help ? usage_text() : version_text()).c_str(), stdout);
    return exit_ok;
  }
  // Before any file is opened: two records in one file would spoil both.
  const std::string shared = shared_evidence_file(evidence_paths(options));
  if (!shared.empty()) return fail(exit_evidence, shared);
  try {
    install_stop_handlers();
    if (options.json) JsonStream::take_stdout();
    const Outcome outcome = Probe(std::move(options)).run();
    return outcome.message.empty() ? outcome.code : fail(outcome.code, outcome.message);
  } catch (const Failure& e) {
    return fail(e.code, e.what());
  } catch (const std::exception& e) {
    return fail(exit_failure, std::string("unexpected failure: ") + e.what());
  }
}
