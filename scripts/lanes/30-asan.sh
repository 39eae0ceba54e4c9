#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# AddressSanitizer with UndefinedBehaviorSanitizer over the whole ctest suite:
# unit, plug-in load, end-to-end and stress tests. The preset aborts at the
# first report (-fno-sanitize-recover, halt_on_error, abort_on_error) and
# LeakSanitizer runs at every test process's exit, so any report fails a test.
source "$(dirname "$0")/lib.sh"
lane_build asan
lane_test asan -j "$jobs"
