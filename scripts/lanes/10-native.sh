#!/usr/bin/env bash
# Native build, unit, plug-in and end-to-end tests.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset default
cmake --build --preset default -j "$(nproc)"
ctest --preset default
