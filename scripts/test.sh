#!/usr/bin/env bash
# Builds the service and passes the whole test suite in each build: an optimised
# build, one under AddressSanitizer and UndefinedBehaviorSanitizer, one under
# ThreadSanitizer; then the fuzz stage. Each test run gets a throwaway
# PostgreSQL server and a throwaway Redis server (scripts/with-postgres.sh,
# scripts/with-redis.sh).
#   scripts/test.sh                 default, asan, tsan, fuzz
#   scripts/test.sh --quick         the optimised build only
#   scripts/test.sh tsan fuzz       the named stages only
# The fuzz stage (clang++-16, ASan+UBSan) replays every checked-in seed corpus
# of fuzz/corpus/ as a regression check, then runs each target for
# QV_FUZZ_SECONDS (default 20) seconds on a scratch copy of it; any crash,
# sanitizer report, leak or broken invariant fails the stage, and the input
# that caused it is kept in build-fuzz/artifacts/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build-web.sh

echo "== format"
find src tests bench fuzz -name '*.cc' -o -name '*.h' | sort | xargs clang-format --dry-run -Werror

jobs=$(nproc)
stages=(default asan tsan fuzz)
if [ "${1:-}" = "--quick" ]; then
  stages=(default)
elif [ $# -gt 0 ]; then
  stages=("$@")
fi

fuzz_stage() {
  local seconds=${QV_FUZZ_SECONDS:-20}
  local targets=(socks5_fuzz bind_fuzz config_fuzz router_fuzz http_fuzz)
  echo "== build: fuzz"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  local bin="$root/build-fuzz/fuzz" artifacts="$root/build-fuzz/artifacts" work="$root/build-fuzz/corpus-work"
  rm -rf "$artifacts" "$work"
  mkdir -p "$artifacts"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export LSAN_OPTIONS="suppressions=$root/lsan.supp"
  # -close_fd_mask=1: the data-access layer reports failing statements on
  # standard output, which would drown the fuzzer's own lines.
  local common=(-close_fd_mask=1 -timeout=10 -rss_limit_mb=2048 "-artifact_prefix=$artifacts/")
  # One fuzzer run; its whole log is shown only when it fails.
  run() {
    local log="$artifacts/$1.log"
    if ! "$bin/$1" "${common[@]}" "${@:2}" >"$log" 2>&1; then
      tail -n 80 "$log"
      echo "test.sh: $1 failed; the input is in $artifacts/" >&2
      exit 1
    fi
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true
  }
  for t in "${targets[@]}"; do
    echo "== fuzz: $t, seed corpus"
    run "$t" -runs=0 "$root/fuzz/corpus/$t"
  done
  for t in "${targets[@]}"; do
    echo "== fuzz: $t, ${seconds} s"
    mkdir -p "$work/$t"
    # New inputs go to the first directory (scratch); the checked-in corpus is only read.
    run "$t" -max_total_time="$seconds" "$work/$t" "$root/fuzz/corpus/$t"
  done
}

for p in "${stages[@]}"; do
  if [ "$p" = fuzz ]; then
    fuzz_stage
    continue
  fi
  echo "== build: $p"
  cmake --preset "$p" -DQV_TESTS=ON >/dev/null
  cmake --build --preset "$p" -j "$jobs"
  echo "== test: $p"
  if [ "$p" = tsan ]; then
    # The preset sends ThreadSanitizer reports (of the test binaries and of the
    # service processes the end-to-end tests start) to build-tsan/tsan-report.<pid>.
    rm -f build-tsan/tsan-report.*
    status=0
    bash scripts/with-postgres.sh bash scripts/with-redis.sh ctest --preset "$p" -j "$jobs" --timeout 600 || status=$?
    if compgen -G "build-tsan/tsan-report.*" >/dev/null; then
      cat build-tsan/tsan-report.*
      echo "test.sh: ThreadSanitizer reported the above" >&2
      exit 1
    fi
    [ "$status" -eq 0 ] || exit "$status"
  else
    bash scripts/with-postgres.sh bash scripts/with-redis.sh ctest --preset "$p" -j "$jobs" --timeout 300
  fi
done
