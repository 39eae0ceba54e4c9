// SPDX-License-Identifier: Apache-2.0
// The cause --json gives a failed round, from what the link counted during it.
#include <string>

#include <gtest/gtest.h>

#include "probe/round_cause.h"

namespace {

using kvxlink::Cause;

struct CauseCase {
  const char* what;
  Cause counted;  // a failure counted during the round (none: nothing failed)
  bool interrupted;
  Cause last;  // the link's last cause when the round ended
  const char* cause;
};

kvxlink::Stats after(const kvxlink::Stats& before, Cause counted, bool interrupted) {
  kvxlink::Stats stats = before;
  if (counted != Cause::none) {
    ++stats.errors;
    ++stats.failed[static_cast<int>(counted)];
  }
  if (interrupted) ++stats.interrupted;
  return stats;
}

TEST(RoundCause, NamesWhatTheLinkCountedDuringTheRound) {
  const CauseCase cases[] = {
      {"its last request unanswered", Cause::silent, false, Cause::silent, "silent"},
      {"a refusal", Cause::exception, false, Cause::exception, "exception"},
      {"the peer gone", Cause::line_down, false, Cause::line_down, "line down"},
      {"no TCP Modbus peer", Cause::not_modbus, false, Cause::not_modbus, "not Modbus TCP"},
      {"a gateway's empty unit", Cause::no_device, false, Cause::no_device, "no device"},
      {"a late answer", Cause::late, false, Cause::late, "late"},
      {"a failure, then an answer", Cause::garbled, false, Cause::none, "garbled"},
      {"an interrupted request", Cause::none, true, Cause::interrupted, "interrupted"},
      {"the driver gave up alone", Cause::none, false, Cause::none, "driver"},
      // The last cause is an older round's: this one made no failed request.
      {"an older round's cause", Cause::none, false, Cause::silent, "driver"},
  };
  kvxlink::Stats before;
  before.errors = 3;
  before.failed[static_cast<int>(Cause::silent)] = 3;
  for (const CauseCase& c : cases)
    EXPECT_EQ(round_cause(before, after(before, c.counted, c.interrupted), c.last), c.cause) << c.what;
}

}  // namespace
