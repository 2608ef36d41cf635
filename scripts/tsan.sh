#!/usr/bin/env bash
# Builds the threaded tests under ThreadSanitizer into build-tsan/ and runs
# them: the member compressor, the commit queue, the member arena, the read
# turns, and the rebuild's threads and order. Arguments go to the build
# (e.g. -j 2). A report fails the run, with both stacks of the race.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVRIN_TSAN=ON -DKAVRIN_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan --target test_zip test_foundation test_rebuilder "$@"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
cd build-tsan/tests
./test_zip --gtest_filter='MemberCompressor.*:CommitQueue.*:MemberArena.*:MemberBytes.*'
./test_foundation --gtest_filter='ReadTurn.*'
./test_rebuilder --gtest_filter='RebuildThreads.*:RebuildOrder.*'
# On one core a thread is set aside between any two of its steps, as on a
# loaded machine: the helpers that share the pieces of a large member then
# meet its end at every moment.
taskset -c 0 ./test_zip --gtest_filter='MemberCompressor.LargeMembersInPieces*'
