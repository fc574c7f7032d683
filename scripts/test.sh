#!/usr/bin/env bash
# Builds the service and passes the whole test suite twice: an optimised build,
# then a build under AddressSanitizer and UndefinedBehaviorSanitizer. Each run
# gets a throwaway PostgreSQL server (scripts/with-postgres.sh).
#   scripts/test.sh            both builds
#   scripts/test.sh --quick    the optimised build only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build-web.sh

echo "== format"
find src tests bench -name '*.cc' -o -name '*.h' | sort | xargs clang-format --dry-run -Werror

jobs=$(nproc)
presets=(default asan)
[ "${1:-}" = "--quick" ] && presets=(default)

for p in "${presets[@]}"; do
  echo "== build: $p"
  cmake --preset "$p" -DQV_TESTS=ON >/dev/null
  cmake --build --preset "$p" -j "$jobs"
  echo "== test: $p"
  bash scripts/with-postgres.sh ctest --preset "$p" -j "$jobs" --timeout 300
done
