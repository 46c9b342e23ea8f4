#!/usr/bin/env bash
# Installs the dependencies, builds the two configurations (a test build with automation, and
# one with AddressSanitizer + UndefinedBehaviorSanitizer) and runs each test once: the test build
# runs the front end's suite, the fuzzer and the real-window suites; the sanitizer build the unit
# tests (crash, power-cut and fault series among them) and the suites that drive the native
# window or cut its power. At its end it prints how long each stage took.
#
# The sanitizer build is compiled while the test build's tests run, at the lowest priority: the
# real-window suites mostly wait on the window, and the compiler takes the time they leave.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
jobs="${VARNWICK_JOBS:-$(nproc)}"
run_start=$SECONDS

stage_lines=()
failed=()
report() {
  printf '\nStage times (%d processors):\n' "$(nproc)"
  local line
  for line in "${stage_lines[@]}"; do printf '  %s\n' "$line"; done
  printf '  %-44s %5d s\n' "whole run" $((SECONDS - run_start))
  if ((${#failed[@]})); then
    printf 'Failed stages: %s\n' "${failed[*]}"
  fi
}
trap report EXIT

# stage NAME COMMAND...: runs the command, notes its time and whether it failed.
stage() {
  local name="$1"; shift
  local start=$SECONDS rc=0
  echo "==== $name"
  "$@" || rc=$?
  stage_lines+=("$(printf '%-44s %5d s%s' "$name" $((SECONDS - start)) "$( ((rc)) && echo "  (failed, exit $rc)")")")
  if ((rc)); then failed+=("$name"); fi
  return "$rc"
}

# The unit tests run in the sanitizer build, which finds what they find and memory faults besides:
# the test build leaves them out, which halves its compile.
# Line tables are enough for the traces a failing test prints; full debug information makes the
# compiler's work several times larger, above all under the sanitizers.
test_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNWICK_AUTOMATION=ON -DVARNWICK_UNIT_TESTS=OFF
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
sanitize_flags=(-DCMAKE_BUILD_TYPE=Debug -DVARNWICK_SANITIZE=ON -DVARNWICK_AUTOMATION=ON
  "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O0 -g1")
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1

build() {  # build DIR FLAGS...
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs"
}

stage "install dependencies" bash scripts/install-deps.sh || exit 1
mkdir -p build
stage "test build: compile" build build/test "${test_flags[@]}" || exit 1

# The sanitizer build's compilation, in the background and at the lowest priority.
sanitize_log=build/sanitize.build.log
(
  start=$SECONDS
  nice -n 19 bash -c "$(declare -f build); jobs=$jobs; build build/sanitize $(printf '%q ' "${sanitize_flags[@]}")" \
    >"$sanitize_log" 2>&1
  rc=$?
  echo "$((SECONDS - start)) $rc" >build/sanitize.build.result
) &
sanitize_pid=$!

stage "test build: tests" ctest --test-dir build/test --output-on-failure -j "$jobs"

# The rest of the sanitizer build's compilation at the usual priority (where the system lets a
# process raise it): nothing else of this run is left to give way to.
descendants() { local p; for p in $(pgrep -P "$1"); do echo "$p"; descendants "$p"; done; }
renice -n 0 -p $(descendants "$sanitize_pid") >/dev/null 2>&1 || true

wait "$sanitize_pid"
read -r sanitize_secs sanitize_rc <build/sanitize.build.result
echo "==== sanitizer build: compile (beside the test build's tests)"
if ((sanitize_rc)); then cat "$sanitize_log"; else tail -n 3 "$sanitize_log"; fi
stage_lines+=("$(printf '%-44s %5d s%s' "sanitizer build: compile (in the background)" "$sanitize_secs" \
  "$( ((sanitize_rc)) && echo "  (failed, exit $sanitize_rc)")")")
if ((sanitize_rc)); then failed+=("sanitizer build: compile"); exit 1; fi

stage "sanitizer build: tests" ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

((${#failed[@]} == 0))
