// SPDX-License-Identifier: Apache-2.0
// One polling round as the host's Modbus master drives a meter, the same for
// unit tests, stress tests, fuzzers and benchmarks: on the host runtime alone,
// so that a benchmark's round pays for nothing a test recorder does.
//
// Masters deliver answers one of two ways: queued (the request call returns,
// the answer comes later) or inside the request call (re-entrantly, before the
// driver's call returns). Both are hosts a driver must work under.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "host/kvx_device.h"
#include "runtime/requests.h"

namespace support {

enum class Delivery { queued, inside };

inline const char* delivery_name(Delivery delivery) { return delivery == Delivery::queued ? "queued" : "inside"; }

// What each step of a round returned.
struct RoundResults {
  int refresh = -1;  // RefreshStatus
  int measure = -1;  // process_payload with the first block's answer
  int energy = -1;   // ... with the second's, which completes the round

  // What the meter returns for a round it completes.
  bool completed() const { return refresh == 1 && measure == 1 && energy == 0; }
};

// Answers the oldest queued request (taken whether or not there is one) with
// `words`, as the master leaves them in rx_registers. Returns process_payload's
// result.
inline int deliver(SPModbus& device, const std::vector<std::uint16_t>& words) {
  runtime::requests(device).take();
  return device.complete_request(SPModbus::tab_holding_registers, words.data(),
                                 static_cast<unsigned int>(words.size()));
}

// A master that answers inside the request call: each request takes the next
// answer lined up (words, or a failure). A request with none lined up is
// queued, as a master holds a request it cannot perform yet.
class InsideMaster : public runtime::Master {
 public:
  struct Answer {
    std::vector<std::uint16_t> words;
    bool fails = false;
  };

  explicit InsideMaster(SPModbus& device) : device_(device) { runtime::answer_inside(device_, this); }
  ~InsideMaster() override { runtime::answer_inside(device_, nullptr); }
  InsideMaster(const InsideMaster&) = delete;
  InsideMaster& operator=(const InsideMaster&) = delete;

  void line_up(std::vector<std::uint16_t> words) { answers_.push_back({std::move(words), false}); }
  void line_up_failure() { answers_.push_back({{}, true}); }
  std::size_t lined_up() const { return answers_.size(); }

  void perform(SPModbus& device, const runtime::Request& request) override {
    if (answers_.empty()) {
      runtime::requests(device).push(request);
      return;
    }
    const Answer answer = std::move(answers_.front());
    answers_.pop_front();
    // The answer's place is taken before it is handed over: the requests it
    // makes are answered, and their results kept, before it returns.
    const std::size_t at = results.size();
    results.push_back(-1);
    const int result = answer.fails ? device.fail_request()
                                    : device.complete_request(SPModbus::tab_holding_registers, answer.words.data(),
                                                              static_cast<unsigned int>(answer.words.size()));
    results[at] = result;
  }

  // What process_payload (or on_error) returned for each answer handed over,
  // in the order they were handed over.
  std::vector<int> results;

 private:
  SPModbus& device_;
  std::deque<Answer> answers_;
};

// RefreshStatus, then the answers to the two reads it asks for.
inline RoundResults poll_round(SPModbus& device, const std::vector<std::uint16_t>& measure,
                               const std::vector<std::uint16_t>& energy, Delivery delivery = Delivery::queued) {
  RoundResults results;
  if (delivery == Delivery::queued) {
    results.refresh = device.RefreshStatus();
    results.measure = deliver(device, measure);
    results.energy = deliver(device, energy);
    return results;
  }
  InsideMaster master(device);
  master.line_up(measure);
  master.line_up(energy);
  results.refresh = device.RefreshStatus();
  if (master.results.size() > 0) results.measure = master.results[0];
  if (master.results.size() > 1) results.energy = master.results[1];
  return results;
}

}  // namespace support
