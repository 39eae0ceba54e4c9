// SPDX-License-Identifier: Apache-2.0
// qrm710-probe: runs the driver the way the gateway's host does, against a
// meter on a Modbus line (RTU or TCP) or against a built-in simulated meter.
// The plug-in is loaded with dlopen and get_providers; the host runtime
// (libqrm710host.so) provides the framework and the link performs the Modbus
// requests.
#include <chrono>
#include <cstdio>
#include <iostream>

#include "probe/evidence_files.h"
#include "probe/failure.h"
#include "probe/json_stream.h"
#include "probe/local_time.h"
#include "probe/log_file.h"
#include "probe/options.h"
#include "probe/output_tee.h"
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

int run(Options options, OutputTee* log) {
  try {
    const Outcome outcome = Probe(std::move(options), log).run();
    return outcome.message.empty() ? outcome.code : fail(outcome.code, outcome.message);
  } catch (const Failure& e) {
    return fail(e.code, e.what());
  } catch (const std::exception& e) {
    return fail(exit_failure, std::string("unexpected failure: ") + e.what());
  }
}

// An argument as a shell reads it back.
std::string quoted(const std::string& arg) {
  const bool plain = !arg.empty() && arg.find_first_not_of(
                                         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./:=,@%+-") ==
                                         std::string::npos;
  if (plain) return arg;
  std::string text = "'";
  for (char c : arg) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

std::string now() { return iso_time(std::chrono::system_clock::now()); }

// "2026-12-19T07:12:03.456+01:00 qrm710-probe 1.1.0 started: --rtu ...":
// where one run starts among the runs a log holds, and what it was asked.
std::string started(int argc, char** argv) {
  std::string version = version_text();
  if (!version.empty() && version.back() == '\n') version.pop_back();
  std::string line = now() + " " + version + " started:";
  for (int i = 1; i < argc; ++i) line += " " + quoted(argv[i]);
  return line + "\n";
}

// --log: the run with everything it prints copied to the log, which ends with
// the exit status.
int logged_run(Options options, int argc, char** argv) {
  LogFile file(options.log_file);
  std::string error;
  if (!file.open(error)) return fail(exit_evidence, "--log " + error);
  int code = exit_ok;
  try {
    OutputTee tee(file);
    file.write(started(argc, argv));
    code = run(std::move(options), &tee);
  } catch (const std::exception& e) {
    return fail(exit_failure, std::string("unexpected failure: ") + e.what());
  }
  file.write(now() + " exit status " + std::to_string(code) + "\n");
  file.sync();
  // A failure the run did not end on: the last lines could not be kept.
  if (!file.error().empty() && code != exit_evidence) return fail(exit_evidence, "--log " + file.error());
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
  } catch (const std::exception& e) {
    return fail(exit_failure, std::string("unexpected failure: ") + e.what());
  }
  if (!options.log_file.empty()) return logged_run(std::move(options), argc, argv);
  return run(std::move(options), nullptr);
}
