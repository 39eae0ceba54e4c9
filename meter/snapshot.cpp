// SPDX-License-Identifier: Apache-2.0
// The measurement snapshot (codes 801 and 803) and the value query. The
// snapshot is decoded at most once per completed round, from the record that
// round published, so every snapshot shows one round.
#include <array>
#include <charconv>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "meter/qrm710.h"
#include "meter/register_map.h"

namespace {

// 16-bit members go through single precision, as clients have always seen
// them: 1234 / 1000 reads 1.2339999675750732.
double decode_u16(std::uint16_t raw, std::uint16_t divisor) {
  float value = static_cast<float>(raw);
  if (divisor != 1) value /= static_cast<float>(divisor);
  return static_cast<double>(value);
}

// Energy counters are decoded exactly: a float would freeze their last digit
// once they pass 2^24 counts.
double decode_s32(std::uint16_t high, std::uint16_t low, std::uint16_t divisor) {
  const std::uint32_t bits = (static_cast<std::uint32_t>(high) << 16) | low;
  std::int32_t value;
  std::memcpy(&value, &bits, sizeof value);
  return static_cast<double>(value) / divisor;
}

double decode(const MeterRegister& reg, const std::uint16_t* measure, const std::uint16_t* energy) {
  const std::uint16_t* words = reg.block == RegisterBlock::measure ? measure : energy;
  switch (reg.raw) {
    case RawType::u16:
      return decode_u16(words[reg.word], reg.divisor);
    case RawType::s32:
      return decode_s32(words[reg.word], words[reg.word + 1], reg.divisor);
  }
  return 0.0;
}

// Plain decimal fields, no padding: 7 May 2024 09:03:01 is "2024-5-7 9:3:1".
// Written into the caller's buffer, not a std::string: the snapshot's value
// takes its own copy of the text anyway, and a string of this length would be
// one more heap allocation in every build.
constexpr std::size_t update_time_capacity = 32;  // the longest, "65535-255-255 255:255:255", is 25

std::size_t update_time_text(const ttime& when, char (&text)[update_time_capacity]) {
  char* const end = text + sizeof text;
  char* at = std::to_chars(text, end, static_cast<unsigned int>(when.year)).ptr;
  const std::pair<char, std::uint8_t> fields[] = {
      {'-', when.month}, {'-', when.day}, {' ', when.hour}, {':', when.minute}, {':', when.second}};
  for (const auto& [separator, value] : fields) {
    if (at == end) break;  // cannot happen: 25 bytes at most
    *at++ = separator;
    at = std::to_chars(at, end, static_cast<unsigned int>(value)).ptr;
  }
  return static_cast<std::size_t>(at - text);
}

// Where each member comes from, in the library's member order: its row of the
// register map, or the update time.
constexpr std::size_t update_time_source = std::size(qrm710_registers);
constexpr auto member_sources = [] {
  std::array<std::size_t, QRM710::snapshot_keys.size()> sources{};
  for (std::size_t m = 0; m < sources.size(); ++m) {
    sources[m] = update_time_source;
    for (std::size_t r = 0; r < std::size(qrm710_registers); ++r)
      if (QRM710::snapshot_keys[m] == std::string_view(qrm710_registers[r].key)) sources[m] = r;
  }
  return sources;
}();

}  // namespace

// A rebuild after the first finds exactly the meter's members, in the
// library's order: walking them beside that order writes each in place with
// no lookup by key. False, with nothing written, where a client changed which
// members there are (the caller then assigns by key).
bool QRM710::assign_in_member_order(const double* values, Json::Value& update_time) {
  if (!snapshot.isObject() || snapshot.size() != snapshot_keys.size()) return false;
  Json::Value* members[snapshot_keys.size()];
  std::size_t m = 0;
  for (auto member = snapshot.begin(), end = snapshot.end(); member != end; ++member, ++m) {
    const char* name_end = nullptr;
    const char* name = member.memberName(&name_end);
    if (std::string_view(name, static_cast<std::size_t>(name_end - name)) != snapshot_keys[m]) return false;
    members[m] = &*member;
  }
  // Payloads only: the members keep whatever else they carry, and a reader
  // holding one keeps a live object.
  for (m = 0; m < snapshot_keys.size(); ++m) {
    if (member_sources[m] == update_time_source) {
      members[m]->swapPayload(update_time);
    } else {
      Json::Value number(values[member_sources[m]]);
      members[m]->swapPayload(number);
    }
  }
  return true;
}

// Caller holds snapshot_mutex, which makes it the one reader of what rounds
// hand over. Rebuilds only when a round completed since the last build;
// before the first round the snapshot stays null. Every round hands over, so
// rounds are not told apart by last_update: that has whole seconds, and a
// second round within the same second would never reach the snapshot.
//
// Clients holding the 803 address read the value without the lock while a
// rebuild runs, so after the first build a rebuild frees and moves nothing
// they may be reading: the members stay (lookups of existing keys), numbers
// are written over numbers in place, and the replaced update-time text is
// retired instead of freed at once. It is freed by the second rebuild after
// the one that replaced it: each rebuild needs a round of its own, so a text
// outlives its replacement by at least a whole polling interval, and a read
// that takes less than that is safe. Freed by the very next rebuild, a text a
// reader picked up from a stale snapshot could go microseconds later (one
// rebuild catching up just before a round completes, another right after).
void QRM710::refresh_snapshot() {
  if (!published.take()) return;
  const Published& round = published.latest();
  // Not what the rebuild goes by, but the host's record of the time the
  // snapshot shows.
  snapshot_time = round.time;
  std::uint16_t measure[qrm710_measure_words];
  std::uint16_t energy[qrm710_energy_words];
  std::memcpy(measure, &round.record.measure, sizeof measure);
  std::memcpy(energy, &round.record.energy, sizeof energy);
  // A client may have made the 803 value something other than an object (a
  // number, a text, an array); keyed access would then throw into the host.
  // The rebuild starts it over as an object instead.
  if (!snapshot.isNull() && !snapshot.isObject()) snapshot = Json::Value(Json::objectValue);
  double values[std::size(qrm710_registers)];
  for (std::size_t r = 0; r < std::size(qrm710_registers); ++r)
    values[r] = decode(qrm710_registers[r], measure, energy);
  const ttime stamp = round.record.update_time;
  char text[update_time_capacity];
  const std::size_t length = update_time_text(stamp, text);
  Json::Value fresh(text, text + length);
  if (!assign_in_member_order(values, fresh)) {
    for (std::size_t r = 0; r < std::size(qrm710_registers); ++r) snapshot[qrm710_registers[r].key] = values[r];
    snapshot[qrm710_update_time_key].swap(fresh);
  }
  // Newest first: fresh ends up holding the oldest retired text, freed here.
  for (Json::Value& kept : retired_update_times) kept.swap(fresh);
}

// Room for the meter's own text (about 2 KiB) with plenty to spare; a text a
// client made longer through 803 is written by the library into `spill`.
constexpr std::size_t snapshot_text_capacity = 4096;

int QRM710::snapshot_text(void* out, int out_len, int& out_size) {
  char buffer[snapshot_text_capacity];
  std::string spill;
  std::string_view text;
  {
    std::lock_guard<std::mutex> lock(snapshot_mutex);
    refresh_snapshot();
    text = snapshot_writer.write(snapshot, buffer, sizeof buffer, spill);
  }
  out_size = static_cast<int>(text.size());
  if (out_len < 0 || static_cast<std::size_t>(out_len) < text.size()) return -1;
  std::memcpy(out, text.data(), text.size());
  return 0;
}

// Hands over the whole address: 4 bytes on the gateway, 8 on a 64-bit build.
// The caller reads the value behind it without the lock, as the host interface
// intends: a client reading it while another's 801 or 803 rebuilds it after a
// new round must serialise itself.
int QRM710::snapshot_value(void* out, int out_len, int& out_size) {
  const Json::Value* value = &snapshot;
  {
    std::lock_guard<std::mutex> lock(snapshot_mutex);
    refresh_snapshot();
  }
  out_size = static_cast<int>(sizeof value);
  if (out_len < static_cast<int>(sizeof value)) return -1;
  std::memcpy(out, &value, sizeof value);
  return 0;
}

// Answers from the host's fields, which the host may set itself (restoring or
// marking a device), not from what this driver published.
double QRM710::Get_Value(unsigned int, const std::string&) const {
  unsigned char status;
  boost::posix_time::ptime updated;
  {
    std::lock_guard<std::mutex> lock(host_fields_mutex);
    status = data_status;
    updated = last_update;
  }
  if (status != 1) throw std::out_of_range(qrm710::value_not_ready);
  const std::int64_t age = (boost::posix_time::second_clock::local_time() - updated).total_seconds();
  if (age > qrm710::stale_after_seconds) throw std::out_of_range(qrm710::value_stale);
  throw std::out_of_range(qrm710::value_unsupported);
}
