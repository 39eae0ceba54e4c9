// SPDX-License-Identifier: Apache-2.0
#include "probe/replay_script.h"

#include <set>

#include "modbus/protocol.h"

using kvxlink::capture::Exchange;

namespace {

// Picks one unit's exchanges out of a capture and replays them by request. take() copies them into
// exchanges_ and files their indices under function, address and count; next() steps through the
// matching group and wraps round. A later take() replaces the script, and with it the answers that
// earlier replies point to.
std::string unit_list(const std::set<int>& units) {
  std::string out;
  for (int unit : units) out += (out.empty() ? "" : ", ") + std::to_string(unit);
  return out;
}

}  // namespace

bool ReplayScript::take(const kvxlink::capture::Recording& recording, int unit, std::string& error) {
  std::set<int> answering;
  std::set<int> asked;
  for (const Exchange& e : recording.exchanges) {
    asked.insert(e.unit);
    if (e.outcome == Exchange::Outcome::answered) answering.insert(e.unit);
  }
  if (unit < 0) {
    if (answering.empty()) {
      error = "holds no answer from any meter (requests to unit " + unit_list(asked) + " only)";
      return false;
    }
    if (answering.size() > 1) {
      error = "holds several meters (units " + unit_list(answering) + "): pick one with --sim-unit";
      return false;
    }
    // Exactly one unit answered: with requests to 1 and 2 and answers from 2 alone, this takes 2.
    unit = *answering.begin();
  } else if (asked.count(unit) == 0) {
    error = "holds no request to unit " + std::to_string(unit) + " (units in it: " + unit_list(asked) + ")";
    return false;
  }
  // Members change only from here on, so a refused capture leaves the former script whole.
  unit_ = unit;
  exchanges_.clear();
  groups_.clear();
  order_.clear();
  for (const Exchange& e : recording.exchanges) {
    if (e.unit != unit) continue;
    const Key key{e.function, e.address, e.count};
    Group& group = groups_[key];
    // A group is empty only when just made, so each key enters order_ once.
    if (group.exchanges.empty()) order_.push_back(key);
    group.exchanges.push_back(exchanges_.size());
    exchanges_.push_back(e);
  }
  return true;
}

std::optional<ReplayScript::Reply> ReplayScript::next(std::uint8_t function, int address, int count) {
  const auto found = groups_.find(Key{function, address, count});
  // Looked up with find(), as [] would add an empty group and the modulo below would divide by
  // zero.
  if (found == groups_.end()) return std::nullopt;
  Group& group = found->second;
  const Exchange& e = exchanges_[group.exchanges[group.next]];
  // Three exchanges play as 0, 1, 2, then 0 again.
  group.next = (group.next + 1) % group.exchanges.size();
  return Reply{e.outcome, &e.answer, e.delay_ms};
}

std::string ReplayScript::requests() const {
  std::string out;
  for (const Key& key : order_)
    out += (out.empty() ? "" : ", ") + modbus::request_words(std::get<0>(key), std::get<1>(key), std::get<2>(key));
  return out;
}
