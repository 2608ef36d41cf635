#!/usr/bin/env bash
# Optimised build of the programs, the tests and the benchmarks into build/.
# KAVRIN_WERROR=ON in the environment (as CI sets it) makes a compiler
# warning in the project's own code fail the build.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRIN_WERROR="${KAVRIN_WERROR:-OFF}" >/dev/null
cmake --build build
