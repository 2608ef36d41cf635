#!/usr/bin/env bash
# Installs what is missing, builds the tests under AddressSanitizer and
# UndefinedBehaviorSanitizer into build-asan/ and runs them; the door's
# object check reads the libraries of that build. The threaded tests under
# ThreadSanitizer are scripts/tsan.sh, run before threaded code lands.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# A compiler warning in the project's own code fails the build. Clang
# builds it: the same checks as GCC's, but GCC 12 makes the data of each
# UBSan check an ASan-guarded global, which every start of a test's program
# registers and every exit's leak check scans.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVRIN_SANITIZE=ON -DKAVRIN_BUILD_BENCH=OFF \
  -DKAVRIN_WERROR=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-asan
cd build-asan
ctest --output-on-failure -j "$(nproc)" "$@"
