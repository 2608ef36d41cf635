#!/usr/bin/env bash
# Installs what is missing, builds the tests under AddressSanitizer and
# UndefinedBehaviorSanitizer into build-asan/ and runs them; the door's
# object check reads the optimised libraries of build/ as well. The threaded
# tests under ThreadSanitizer are scripts/tsan.sh, run before threaded code lands.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# A compiler warning in the project's own code fails the build.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVRIN_SANITIZE=ON -DKAVRIN_BUILD_BENCH=OFF \
  -DKAVRIN_WERROR=ON >/dev/null
cmake --build build-asan
# The door's object check reads the libraries as they ship too: optimised,
# in build/ (only those libraries are built there).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRIN_WERROR=ON -DKAVRIN_BUILD_TESTS=ON >/dev/null
cmake --build build --target kavrin_object_libraries
export KAVRIN_SHIPPED_BUILD="$PWD/build"
cd build-asan
ctest --output-on-failure -j "$(nproc)" "$@"
