// SPDX-License-Identifier: Apache-2.0
#include "probe/round_cause.h"

std::string round_cause(const kvxlink::Stats& before, const kvxlink::Stats& after, kvxlink::Cause last) {
  using kvxlink::Cause;
  const bool link_failed = after.errors != before.errors || after.interrupted != before.interrupted;
  // The link's last cause may be a round older than this one.
  if (!link_failed) return "driver";
  if (last != Cause::none) return kvxlink::cause_name(last);
  for (Cause cause : kvxlink::failure_causes)
    if (after.count(cause) != before.count(cause)) return kvxlink::cause_name(cause);
  return kvxlink::cause_name(Cause::interrupted);
}
