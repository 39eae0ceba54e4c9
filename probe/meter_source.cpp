// SPDX-License-Identifier: Apache-2.0
#include "probe/meter_source.h"

#include "probe/failure.h"
#include "probe/stop.h"

// Turns the options into line settings and starts a local meter when they name no real line.
// start() takes the first choice that applies: TCP, RTU over TCP, RTU or monitor, a replay file,
// else the simulated meter. Whichever of sim_ and replay_ is set then decides what description()
// says, and answered() has something to check only for a replay.
kvxlink::Settings MeterSource::start() {
  kvxlink::Settings line_settings;
  line_settings.timeout_ms = o_.timeout_ms;
  line_settings.extra_gap_ms = o_.extra_gap_ms;
  line_settings.rts = o_.rts;
  line_settings.retries = o_.retries;
  line_settings.debug = o_.debug;
  // A stop ends a request or a wait for quiet at once, not at its timeout.
  line_settings.interrupt_fd = stop_fd();
  if (o_.tcp) {
    line_settings.transport = kvxlink::Settings::Transport::tcp;
    line_settings.host = o_.host;
    line_settings.port = o_.port;
    return line_settings;
  }
  if (o_.rtu_tcp) {
    line_settings.transport = kvxlink::Settings::Transport::rtu_tcp;
    line_settings.host = o_.host;
    line_settings.port = o_.port;
    return line_settings;
  }
  // The monitor listens to its line itself: nothing is started for it.
  if (o_.rtu || o_.monitor) {
    line_settings.transport = kvxlink::Settings::Transport::rtu;
    line_settings.device = o_.device;
    return line_settings;
  }
  if (!o_.replay_file.empty()) return start_replay();
  sim_ = std::make_unique<SimMeter>(o_.sim);
  std::string error;
  // A new thread inherits the signal mask of the one creating it, so the meter is started with the
  // stop signals blocked.
  if (!with_stop_signals_blocked([&] { return sim_->start(error); })) throw Failure(exit_simulator, error);
  line_settings.transport = kvxlink::Settings::Transport::tcp;
  line_settings.host = "127.0.0.1";
  // Known only once the meter has started.
  line_settings.port = sim_->port();
  return line_settings;
}

kvxlink::Settings MeterSource::start_replay() {
  // A unit of -1 says that none was given on the command line.
  replay_ = std::make_unique<ReplayMeter>(
      ReplayMeter::Options{o_.replay_file, o_.sim_unit_given ? o_.sim.unit : -1, o_.replay_timing});
  std::string error;
  if (!replay_->load(error)) throw Failure(exit_replay, error);
  // unit() is asked after load(), which reads the capture. o_ refers to the caller's options, so
  // the unit set here is seen by whoever reads the slaves afterwards.
  if (o_.slaves.empty()) o_.slaves = {replay_->unit()};
  if (!with_stop_signals_blocked([&] { return replay_->start(error); })) throw Failure(exit_simulator, error);
  kvxlink::Settings line_settings;
  line_settings.timeout_ms = o_.timeout_ms;
  line_settings.debug = o_.debug;
  line_settings.transport = kvxlink::Settings::Transport::tcp;
  line_settings.host = "127.0.0.1";
  line_settings.port = replay_->port();
  return line_settings;
}

std::string MeterSource::description() const {
  if (sim_) return "simulated, ";
  if (replay_) return "replaying " + o_.replay_file + " (" + std::to_string(replay_->exchanges()) + " exchanges), ";
  return "";
}

// Without a replay failure_ stays empty and the answer is true. The first unanswered request is
// kept: later calls return false with the same text and do not ask the replay again.
bool MeterSource::answered() {
  if (!replay_ || !failure_.empty()) return failure_.empty();
  const std::string missing = replay_->unanswered();
  if (missing.empty()) return true;
  failure_ = "--sim-replay " + o_.replay_file + " holds no answer to " + missing + " from unit " +
             std::to_string(replay_->unit()) + " (it answers: " + replay_->answerable() + ")";
  return false;
}
