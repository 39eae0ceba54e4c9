// The measurement snapshot (codes 801 and 803) and the value query. The
// snapshot is decoded at most once per completed round, from the record that
// round published, so every snapshot shows one round.
#include <charconv>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <json/writer.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "meter/qrm710.h"
#include "meter/register_map.h"

namespace {

std::uint16_t word_at(const std::uint16_t* words, unsigned int index) { return words[index]; }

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
      return decode_u16(word_at(words, reg.word), reg.divisor);
    case RawType::s32:
      return decode_s32(word_at(words, reg.word), word_at(words, reg.word + 1u), reg.divisor);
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

}  // namespace

// Caller holds snapshot_mutex. Rebuilds only when a round completed since the
// last build; before the first round the snapshot stays null. Rounds are told
// apart by their count, not by last_update: that has whole seconds, and a
// second round within the same second would never reach the snapshot.
void QRM710::refresh_snapshot() {
  if (snapshot_round == published.round) return;
  snapshot_round = published.round;
  snapshot_time = published.time;
  std::uint16_t measure[qrm710_measure_words];
  std::uint16_t energy[qrm710_energy_words];
  std::memcpy(measure, &published.record.measure, sizeof measure);
  std::memcpy(energy, &published.record.energy, sizeof energy);
  for (const MeterRegister& reg : qrm710_registers) snapshot[reg.key] = decode(reg, measure, energy);
  const ttime stamp = published.record.update_time;
  char text[update_time_capacity];
  const std::size_t length = update_time_text(stamp, text);
  snapshot[qrm710_update_time_key] = Json::Value(text, text + length);
}

int QRM710::snapshot_text(void* out, int out_len, int& out_size) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(snapshot_mutex);
    refresh_snapshot();
    Json::FastWriter writer;
    text = writer.write(snapshot);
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

// Readiness and age come from the published round, the one the snapshot shows,
// so this agrees with 801 and does not race with the poller.
double QRM710::Get_Value(unsigned int, const std::string&) const {
  bool ready;
  boost::posix_time::ptime updated;
  {
    std::lock_guard<std::mutex> lock(snapshot_mutex);
    ready = published.ready;
    updated = published.time;
  }
  if (!ready) throw std::out_of_range("数据未就绪");
  const std::int64_t age = (boost::posix_time::second_clock::local_time() - updated).total_seconds();
  if (age > 60) throw std::out_of_range("数据已超时");
  throw std::out_of_range("不支持变量");
}
