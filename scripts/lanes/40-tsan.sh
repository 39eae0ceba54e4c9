#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# ThreadSanitizer over the tests labelled "concurrency": rounds completed on
# one thread while clients read the snapshot, the status and values on others
# or issue every command, and clients reading the 803 value in place while
# others rebuild it; the replaying meter's server thread against its client.
source "$(dirname "$0")/lib.sh"
lane_build tsan stress_concurrency stress_commands stress_snapshot_readers replay_tests
lane_test tsan -L concurrency
