#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Formatting: every C++ source and header as clang-format (.clang-format at
# the root) would write it. First, since it takes seconds; a file it would
# change fails the lane, with what would change. To fix: clang-format-14 -i FILE.
source "$(dirname "$0")/lib.sh"
mapfile -d '' sources < <(find . \( -path ./build -o -path ./.git \) -prune -o \
  -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
echo "checking the formatting of ${#sources[@]} C++ files"
clang-format-14 --dry-run -Werror "${sources[@]}"
