#!/usr/bin/env bash
# ThreadSanitizer over the tests labelled "concurrency": rounds completed on
# one thread while clients read the snapshot, the status and values on others.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset tsan
cmake --build --preset tsan -j "$(nproc)" --target stress_concurrency
ctest --preset tsan -L concurrency
