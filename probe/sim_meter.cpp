// SPDX-License-Identifier: Apache-2.0
#include "probe/sim_meter.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include <modbus/modbus.h>

#include "modbus/protocol.h"

namespace {

using modbus::mbap_size;

// Serves Modbus requests from a register map that moves on one round whenever a client reads the
// first word of the measurement block. start() creates the map, fills it for round 0 and gives
// handle() to the loopback server. handle() drops requests for other units, lets say_who() answer
// identity questions, counts rounds, plays the configured fault or calls advance(), and leaves the
// reply to libmodbus. Registers a client has written are marked in pinned_, which advance() and
// count_energy() respect.
constexpr int measure_address = 5505;
constexpr int measure_words = 64;
constexpr int energy_address = 5069;
// An id that is not in the list gives 0.0 without an error, so the ids advance() asks for must
// match those in readings() exactly.
double value_of(const std::array<SimMeter::Reading, SimMeter::readings_per_round>& readings, const char* id) {
  for (const SimMeter::Reading& reading : readings)
    if (std::strcmp(reading.id, id) == 0) return reading.value;
  return 0.0;
}

// Saturates instead of wrapping round. The limits are tested before rounding, so the cast always
// fits: 219.6 becomes 220, 70000 becomes 65535.
std::uint16_t clamp16(double value) {
  if (value <= 0.0) return 0;
  if (value >= 65535.0) return 65535;
  return static_cast<std::uint16_t>(std::lround(value));
}

}  // namespace

// pinned_ has a flag for each register of the window, indexed like the map by address minus
// first_register.
SimMeter::SimMeter(Options options) : options_(options), pinned_(register_count, false) {
  for (int counter = 0; counter < 4; ++counter) energy_[counter] = counters[counter].start;
}

SimMeter::~SimMeter() { stop(); }

bool SimMeter::start(std::string& error) {
  // Only the holding registers get a range. tab_registers[0] is address 5000, hence the
  // subtraction of first_register wherever the map is indexed.
  map_ = modbus_mapping_new_start_address(0, 0, 0, 0, first_register, register_count, 0, 0);
  if (map_ == nullptr) {
    error = std::string("simulated meter: ") + modbus_strerror(errno);
    return false;
  }
  // Round 0 is filled in before the server can call handle(), so a client that reads the energy
  // block first finds the counters' start values.
  advance();
  return server_.start(
      "simulated meter",
      [this](const std::uint8_t* request, int length, LoopbackServer::Client& client) {
        handle(request, length, client);
      },
      error);
}

// The server stops first because its handler uses map_. Clearing the pointer keeps the destructor
// from freeing the map again after an explicit stop().
void SimMeter::stop() {
  server_.stop();
  if (map_ != nullptr) modbus_mapping_free(map_);
  map_ = nullptr;
}

// The window is half open: fault_at 2 with fault_rounds 3 hits rounds 2, 3 and 4.
bool SimMeter::faulty(int round) const {
  return options_.fault != Fault::none && round >= options_.fault_at &&
         round < options_.fault_at + options_.fault_rounds;
}

void SimMeter::handle(const std::uint8_t* request, int length, LoopbackServer::Client& client) {
  // Like a meter behind a gateway: requests for other units go unanswered.
  if (request[modbus::mbap_unit_at] != options_.unit) return;
  if (say_who(request, length, client)) return;
  const int function = request[mbap_size];
  // Address and count take five bytes with the function code. A shorter request gets -1 and 0,
  // which can match neither the block test nor the pinning below.
  const int address = length >= mbap_size + 5 ? modbus::be16(request + mbap_size + 1) : -1;
  const int count = length >= mbap_size + 5 ? modbus::be16(request + mbap_size + 3) : 0;
  // The read must cover 5505 itself: 10 registers from 5500 start a round, 8 from 5069 do not, nor
  // does a read from 5506.
  if (function == modbus::fc_read_holding_registers && address <= measure_address &&
      measure_address < address + count) {
    // Counted before the fault is chosen, so a failed round uses up its number. The registers stay
    // as they were, and the next good read shows the later round's values without the energy steps
    // of the failed one.
    ++round_;
    if (faulty(round_)) {
      switch (options_.fault) {
        case Fault::timeout:
          return;  // the request is swallowed: the master times out
        case Fault::exception:
          modbus_reply_exception(client.modbus(), request, modbus::server_device_failure);
          return;
        case Fault::drop:
          client.hang_up();
          return;
        case Fault::none:
          break;
      }
    }
    advance();
  }
  if (modbus_reply(client.modbus(), request, length, map_) < 0) {
    client.hang_up();
    return;
  }
  // Whatever a client wrote stays as written. A write that reaches past the
  // window was refused whole (illegal data address) and changed nothing, so
  // the registers it names go on being simulated.
  if (function == modbus::fc_write_single_register || function == modbus::fc_write_multiple_registers) {
    // A single write carries the value where the other requests carry a count, so `count` must not
    // be used for it.
    const int written = function == modbus::fc_write_single_register ? 1 : count;
    const int first = address - first_register;
    // Two registers from 5599 give 599 + 2 = 601, past the window of 600: nothing is pinned.
    if (first < 0 || written < 1 || written > modbus::max_write_registers || first + written > register_count) return;
    for (int i = 0; i < written; ++i) pinned_[static_cast<std::size_t>(first + i)] = true;
  }
}

// Read device identification (basic objects, at once) and report server
// id, which libmodbus answers with its own name.
bool SimMeter::say_who(const std::uint8_t* request, int length, LoopbackServer::Client& client) {
  const std::uint8_t* pdu = request + mbap_size;
  const int pdu_length = length - mbap_size;
  std::uint8_t answer[modbus::max_tcp_adu_size];
  int size = mbap_size;
  const auto put = [&](const char* text) {
    const std::size_t n = std::strlen(text);
    std::memcpy(answer + size, text, n);
    size += static_cast<int>(n);
  };
  if (pdu_length == 4 && pdu[0] == modbus::fc_encapsulated_interface &&
      pdu[1] == modbus::mei_read_device_identification && pdu[2] == modbus::device_id_basic) {
    // After the conformity level come "more follows" and the next object id, both 0 as all fits in
    // one answer, then the object count, which must match the loop below.
    const std::uint8_t header[] = {modbus::fc_encapsulated_interface,
                                   modbus::mei_read_device_identification,
                                   modbus::device_id_basic,
                                   modbus::device_id_basic,
                                   0,
                                   0,
                                   3};
    std::memcpy(answer + size, header, sizeof header);
    size += static_cast<int>(sizeof header);
    const char* objects[] = {vendor_name, product_code, QRM710_VERSION};
    for (int id = 0; id < 3; ++id) {
      answer[size++] = static_cast<std::uint8_t>(id);
      answer[size++] = static_cast<std::uint8_t>(std::strlen(objects[id]));
      put(objects[id]);
    }
  } else if (pdu_length == 1 && pdu[0] == modbus::fc_report_server_id) {
    answer[size++] = modbus::fc_report_server_id;
    // The byte count's place is kept until the text is in. It counts what follows it: unit id, run
    // status and 12 + 1 + 15 characters make 30.
    const int count_at = size++;
    answer[size++] = static_cast<std::uint8_t>(options_.unit);
    answer[size++] = 0xFF;  // running
    put(vendor_name);
    put(" ");
    put(product_code);
    answer[count_at] = static_cast<std::uint8_t>(size - count_at - 1);
  } else {
    return false;
  }
  // The request's header is echoed so that the client can match transaction and unit. Only the
  // length changes, and it counts from the unit id on.
  std::memcpy(answer, request, modbus::mbap_size);
  modbus::put_be16(answer + modbus::mbap_length_at, static_cast<unsigned>(size - modbus::mbap_unit_at));
  // True even when sending fails: the request is dealt with, and handle() must not reply a second
  // time.
  if (!client.send(answer, static_cast<std::size_t>(size))) client.hang_up();
  return true;
}

// Counters start just below a carry into the high register, so that a short
// run already shows the pair counting across it.
const SimMeter::Counter SimMeter::counters[4] = {
    {0, "forward_active_energy", 0xFFF0u},
    {2, "reverse_active_energy", 120u},
    {4, "forward_reactive_energy", 0x1FFF8u},
    {6, "reverse_reactive_energy", 40u},
};

std::array<SimMeter::Reading, SimMeter::readings_per_round> SimMeter::readings(int round) {
  const double k = round;
  double volts[3], amps[3], pf[3], p[3], q[3], s[3];
  for (int phase = 0; phase < 3; ++phase) {
    const double shift = phase * 2.1;
    volts[phase] = 230.0 + 3.0 * std::sin(0.7 * k + shift);
    amps[phase] = 15.0 + 4.0 * std::sin(0.45 * k + shift);
    pf[phase] = 0.93 + 0.04 * std::sin(0.3 * k + shift);
    // The current is rounded as its register shows it, so power agrees with the amperes a client
    // reads: phase A in round 0 has 230 V * 15 A = 3450 VA.
    s[phase] = volts[phase] * std::lround(amps[phase]);
    p[phase] = s[phase] * pf[phase];
    // From s² = p² + q². The power factor stays between 0.89 and 0.97, so the root's argument is
    // positive.
    q[phase] = s[phase] * std::sqrt(1.0 - pf[phase] * pf[phase]);
  }
  const double sqrt3 = std::sqrt(3.0);
  const double total_p = p[0] + p[1] + p[2];
  const double total_q = q[0] + q[1] + q[2];
  const double total_s = s[0] + s[1] + s[2];
  // Powers in W and var: the driver divides them by 1000 into kW and kvar.
  // Power factors in thousandths.
  return {{
      {0, "phase_a_voltage", volts[0]},
      {1, "phase_b_voltage", volts[1]},
      {2, "phase_c_voltage", volts[2]},
      {3, "average_phase_voltage", (volts[0] + volts[1] + volts[2]) / 3.0},
      {4, "line_ab_voltage", volts[0] * sqrt3},
      {5, "line_bc_voltage", volts[1] * sqrt3},
      {6, "line_ca_voltage", volts[2] * sqrt3},
      {7, "average_line_voltage", (volts[0] + volts[1] + volts[2]) * sqrt3 / 3.0},
      {8, "phase_a_current", amps[0]},
      {9, "phase_b_current", amps[1]},
      {10, "phase_c_current", amps[2]},
      {11, "average_phase_current", (amps[0] + amps[1] + amps[2]) / 3.0},
      {12, "phase_a_active_power", p[0]},
      {13, "phase_b_active_power", p[1]},
      {14, "phase_c_active_power", p[2]},
      {15, "total_active_power", total_p},
      {16, "phase_a_reactive_power", q[0]},
      {17, "phase_b_reactive_power", q[1]},
      {18, "phase_c_reactive_power", q[2]},
      {19, "total_reactive_power", total_q},
      {20, "phase_a_apparent_power", s[0]},
      {21, "phase_b_apparent_power", s[1]},
      {22, "phase_c_apparent_power", s[2]},
      {23, "total_apparent_power", total_s},
      {24, "phase_a_power_factor", pf[0] * 1000.0},
      {25, "phase_b_power_factor", pf[1] * 1000.0},
      {26, "phase_c_power_factor", pf[2] * 1000.0},
      {27, "total_power_factor", total_p / total_s * 1000.0},
      {28, "frequency", 50.0},
      {29, "neutral_current", std::fabs(amps[0] - amps[1]) + std::fabs(amps[1] - amps[2])},
      {30, "active_power_demand_present", total_p},
      {31, "active_power_demand_predicted", total_p * 1.02},
  }};
}

// The next round's readings into the registers a client has not written;
// the energies count what the total powers say.
void SimMeter::advance() {
  for (int i = 0; i < measure_words; ++i) {
    const int index = measure_address - first_register + i;
    if (!pinned_[static_cast<std::size_t>(index)]) map_->tab_registers[index] = 0;
  }
  const auto now = readings(round_);
  for (const Reading& reading : now) {
    const int index = measure_address - first_register + reading.word;
    if (!pinned_[static_cast<std::size_t>(index)]) map_->tab_registers[index] = clamp16(reading.value);
  }
  // The totals come from the computed readings, not the registers, so a client's write to a total
  // does not change the energy count.
  count_energy(value_of(now, "total_active_power"), value_of(now, "total_reactive_power"));
}

// Tenths of kWh (kvarh) per round, as if a round were a few minutes.
void SimMeter::count_energy(double total_p, double total_q) {
  // Fractions are dropped: 9700 W adds 9 tenths, 3700 var adds 3 + 1 = 4. The reverse counters
  // move by one every fifth and seventh round.
  const std::uint32_t steps[4] = {static_cast<std::uint32_t>(total_p / 1000.0), round_ % 5 == 0 ? 1u : 0u,
                                  static_cast<std::uint32_t>(total_q / 1000.0) + 1u, round_ % 7 == 0 ? 1u : 0u};
  for (int counter = 0; counter < 4; ++counter) {
    const int index = energy_address - first_register + counters[counter].word;
    // One written half freezes the whole pair, since counting on would mix a client's word with a
    // simulated one.
    if (pinned_[static_cast<std::size_t>(index)] || pinned_[static_cast<std::size_t>(index + 1)]) continue;
    // Round 0 only shows the start values; without this test its remainders of 0 would already
    // step the reverse counters.
    if (round_ > 0) energy_[counter] += steps[counter];
    map_->tab_registers[index] = static_cast<std::uint16_t>(energy_[counter] >> 16);
    map_->tab_registers[index + 1] = static_cast<std::uint16_t>(energy_[counter] & 0xFFFFu);
  }
}
