// SPDX-License-Identifier: Apache-2.0
// The cause a failed round goes by in --json: the link's name for it, as the
// summary's statistics list it, so that a script need not parse the reason.
#pragma once

#include <string>

#include "link/kvxlink.h"

// Why the round between `before` and `after` failed: "driver" when no request
// failed in it and the driver still gave the round up; else the link's last
// cause when its last request failed, else the first cause counted during the
// round (the driver went on after a failed request), else "interrupted".
std::string round_cause(const kvxlink::Stats& before, const kvxlink::Stats& after, kvxlink::Cause last);
