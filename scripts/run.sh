#!/usr/bin/env bash
# Sets up the machine, builds, and starts the collector.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)"
exec build/dravik "$@"
