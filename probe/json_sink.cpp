// SPDX-License-Identifier: Apache-2.0
#include "probe/json_sink.h"

#include <json/writer.h>

#include "probe/exchange_text.h"
#include "probe/json_stream.h"
#include "probe/register_view.h"
#include "probe/stop.h"

namespace {

// Gives one run of registers as a single line of JSON. The empty indentation keeps the writer from
// breaking lines, which JsonStream::object() relies on, since it adds only the closing line feed.
std::string registers_text(const RegisterRun& block, const RoundStamp& at) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  // A float32 needs no more than 9 digits, a float64 17.
  const bool doubles = block.type != nullptr && block.type->kind == ValueKind::real && block.type->words == 4;
  // Only a real value of four words gets 17 digits; a run without a type falls to 9.
  builder["precision"] = doubles ? 17 : 9;
  Json::Value read = register_json(block);
  read["time"] = at.time;
  read["round"] = Json::Int64(at.round);
  return Json::writeString(builder, read);
}

}  // namespace

// JsonStream::take_stdout() must have run before the first round: until then the stream's
// descriptor is -1, each write returns false, and this sink answers that with a stop.
std::unique_ptr<RoundSink> JsonSink::make(const Options&, OutputPlace&) { return std::make_unique<JsonSink>(); }

// A reader that went away (a pipe into head -1) ends the run as a stop does.
void JsonSink::completed(const RoundCompleted& round) {
  // A registers round without registers counts as written: nothing goes out and the run goes on.
  const bool written =
      round.at.kind == RoundKind::registers
          ? round.registers == nullptr || JsonStream::object(registers_text(*round.registers, round.at))
          : JsonStream::round(round.at.time, round.at.unit, round.at.round, true, round.snapshot_text.get());
  if (!written) stop_for_closed_output();
}

void JsonSink::failed(const RoundFailed& round) {
  // A round cut short by a stop, or a failed registers round, leaves no object on the stream.
  if (round.stopped || round.at.kind == RoundKind::registers) return;
  if (!JsonStream::round(round.at.time, round.at.unit, round.at.round, false, round.reason, round.cause))
    stop_for_closed_output();
}

void JsonSink::exchange(const ExchangeHeard& heard) {
  if (heard.exchange != nullptr && !JsonStream::object(exchange_json(heard.time, *heard.exchange)))
    stop_for_closed_output();
}
