#include "probe/host_loop.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "plugin/qrm710_codes.h"
#include "probe/device_calls.h"
#include "probe/settings_file.h"
#include "probe/snapshot_keys.h"
#include "probe/views.h"
#include "standin/standin.h"

namespace {

volatile std::sig_atomic_t stop_flag = 0;

void on_signal(int) { stop_flag = 1; }

std::string milliseconds(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", ms);
  return text;
}

}  // namespace

bool stop_requested() { return stop_flag != 0; }

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a meter hanging up must not end the probe
}

void Probe::line(const std::string& text) const { std::cout << note() << text << std::endl; }

Outcome Probe::run() {
  standin::set_recording(false);  // a long run must not keep every call
  const Json::Value settings = read_settings();
  kvxlink::Settings line_settings = start_line();
  load_plugin();
  create_device(settings);
  open_link(line_settings);

  std::size_t unconfirmed = 0;
  for (const Write& write : o_.writes)
    if (!do_write(write)) ++unconfirmed;

  long long completed = 0;
  long long failed = 0;
  const auto period = std::chrono::milliseconds(o_.interval_ms);
  auto next = std::chrono::steady_clock::now();
  for (long long round = 1; (o_.rounds == 0 || round <= o_.rounds) && !stop_requested(); ++round) {
    if (round > 1) {
      next = std::max(next + period, std::chrono::steady_clock::now());
      wait_until(next);
      if (stop_requested()) break;
    }
    if (poll(round))
      ++completed;
    else
      ++failed;
  }
  print_stats(completed, failed);
  if ((o_.rounds > 0 || completed + failed > 0) && completed == 0)
    return {exit_no_rounds,
            "no round completed (" + std::to_string(failed) + " failed; the last: " + last_failure_ + ")"};
  if (unconfirmed > 0)
    return {exit_unconfirmed,
            std::to_string(unconfirmed) + " of " + std::to_string(o_.writes.size()) + " writes not confirmed"};
  return {exit_ok, ""};
}

Json::Value Probe::read_settings() const {
  Json::Value settings(Json::objectValue);
  std::string error;
  if (!o_.settings_file.empty() && !read_settings_file(o_.settings_file, settings, error))
    throw Failure(exit_settings, error);
  return settings;
}

kvxlink::Settings Probe::start_line() {
  kvxlink::Settings line_settings;
  if (o_.tcp) {
    line_settings.transport = kvxlink::Settings::Transport::tcp;
    line_settings.host = o_.host;
    line_settings.port = o_.port;
    return line_settings;
  }
  if (o_.rtu) {
    line_settings.transport = kvxlink::Settings::Transport::rtu;
    line_settings.device = o_.device;
    return line_settings;
  }
  sim_ = std::make_unique<SimMeter>(o_.sim);
  // The simulator's thread leaves the stop signals to this one.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  std::string error;
  const bool started = sim_->start(error);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) throw Failure(exit_simulator, error);
  line_settings.transport = kvxlink::Settings::Transport::tcp;
  line_settings.host = "127.0.0.1";
  line_settings.port = sim_->port();
  return line_settings;
}

void Probe::load_plugin() {
  plugin_path_ = o_.plugin.empty() ? default_plugin() : o_.plugin;
  try {
    plugin_ = std::make_unique<Plugin>(plugin_path_);
  } catch (const std::exception& e) {
    throw Failure(exit_plugin, e.what());
  }
}

// The host's side of configuration: ids and line fields, then the device's
// own settings.
SPModbus& Probe::create_device(const Json::Value& settings) {
  device_.reset(plugin_->provider().create());
  modbus_ = dynamic_cast<SPModbus*>(device_.get());
  if (modbus_ == nullptr) throw Failure(exit_plugin, plugin_path_ + " creates no Modbus device");
  device_->device_id = o_.device_id;
  if (o_.rtu) modbus_->port_name = o_.device;
  if (o_.baud > 0) modbus_->baud_rate = o_.baud;
  if (o_.data_bits > 0) modbus_->data_bits = o_.data_bits;
  if (o_.stop_bits > 0) modbus_->stop_bits = o_.stop_bits;
  if (o_.parity != 0) modbus_->parity = o_.parity == 'E' ? PARITY_EVEN : o_.parity == 'O' ? PARITY_ODD : PARITY_NONE;
  if (o_.slave >= 0) modbus_->slave_id = o_.slave;
  int init = 0;
  try {
    init = device_->InitSetting(settings);
  } catch (const std::exception& e) {
    throw Failure(exit_settings, std::string("InitSetting threw on these settings: ") + e.what());
  }
  if (init != 0) throw Failure(exit_settings, "InitSetting refused the settings (" + std::to_string(init) + ")");
  return *modbus_;
}

void Probe::open_link(kvxlink::Settings line_settings) {
  line_settings = kvxlink::with_device_line(line_settings, *modbus_);
  line_settings.timeout_ms = o_.timeout_ms;
  line_settings.debug = o_.debug;
  link_ = std::make_unique<kvxlink::Link>(line_settings);
  if (!link_->open()) throw Failure(exit_unreachable, link_->last_error());
  line(std::string("meter: ") + (sim_ ? "simulated, " : "") + line_settings.describe() + ", driver " +
       device_->DeviceType() + ", device id " + std::to_string(device_->DataId()));
}

bool Probe::do_write(const Write& write) {
  const int result = issue_write(*device_, write);
  link_->service(*modbus_);
  const std::int32_t status = command_status(*device_);
  const std::string meaning = status == qrm710::confirmed       ? "confirmed"
                              : status == qrm710::not_confirmed ? "not confirmed: the meter's answer does not match"
                                                                : "no answer judged: " + link_->last_error();
  line(std::string(write.run ? "write-run " : "write ") + write.text + " (code " + std::to_string(write_code(write)) +
       ", result " + std::to_string(result) + "): status " + std::to_string(status) + ", " + meaning);
  return status == qrm710::confirmed;
}

void Probe::wait_until(std::chrono::steady_clock::time_point when) const {
  while (!stop_requested() && std::chrono::steady_clock::now() < when) {
    const auto left = when - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
  }
}

bool Probe::poll(long long round) {
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t errors_before = link_->stats().errors;
  const bool done = kvxlink::poll_round(*modbus_, *link_);
  const std::string took =
      milliseconds(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  const std::string fresh = freshness(*device_);
  const std::string answer = "Get_Value: " + fresh + " (" + freshness_meaning(fresh) + ")";
  if (!done) {
    const std::string why =
        link_->stats().errors != errors_before ? link_->last_error() : "the driver did not complete the round";
    line("round " + std::to_string(round) + " failed after " + took + ": " + why + "; " + answer);
    last_failure_ = why;
    return false;
  }
  const std::string text = o_.json ? snapshot_text(*device_) : std::string();
  const Json::Value* snapshot = snapshot_value(*device_);
  std::string updated = "?";
  if (snapshot != nullptr && snapshot->isObject() && (*snapshot)[update_time_key].isString())
    updated = (*snapshot)[update_time_key].asString();
  line("round " + std::to_string(round) + " completed in " + took + ", updated " + updated + ", " + answer);
  if (o_.json)
    std::cout << text << std::flush;
  else
    print_table(std::cout, snapshot);
  return true;
}

void Probe::print_stats(long long completed, long long failed) const {
  const kvxlink::Stats& s = link_->stats();
  char latency[128];
  std::snprintf(latency, sizeof latency, "latency: min %.2f ms, avg %.2f ms, max %.2f ms (%llu answers)",
                s.latency_min_ms, s.latency_avg_ms(), s.latency_max_ms,
                static_cast<unsigned long long>(s.latency_samples));
  line("rounds: " + std::to_string(completed) + " completed, " + std::to_string(failed) + " failed");
  line("requests: " + std::to_string(s.requests) + ", answered " + std::to_string(s.answered) + ", errors " +
       std::to_string(s.errors) + " (timeouts " + std::to_string(s.timeouts) + ", exceptions " +
       std::to_string(s.exceptions) + ", refused " + std::to_string(s.refused) + "), reconnects " +
       std::to_string(s.reconnects));
  line(latency);
}
