#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The unit and plug-in load tests of the native build under valgrind's
# memcheck: any memory error, or any definitely lost block at exit, fails.
source "$(dirname "$0")/lib.sh"
lane_build default unit_tests plugin_load_tests qrm710
for test in unit_tests plugin_load_tests; do
  echo "--- valgrind $test"
  timeout 900 valgrind --quiet --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
    --show-leak-kinds=definite --track-origins=yes build/default/tests/"$test" --gtest_brief=1
done
