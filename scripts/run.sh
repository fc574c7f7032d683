#!/usr/bin/env bash
# Builds the service and runs it from the repository's root on SQLite.
# A fresh checkout has no configs/scheduler.yaml: it is made from the tracked
# template, and the service then starts in install mode.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build-web.sh
# The release preset is the fastest build measured (bench/README.md).
cmake --preset release >/dev/null
cmake --build --preset release --target scheduler scheduler-admin
# The installation writes passwords into this file: readable by its owner only.
[ -f configs/scheduler.yaml ] || install -m 600 configs/scheduler.yaml.template configs/scheduler.yaml
# exec keeps this shell's PID: build/scheduler.pid names the service, for
# `kill -TERM "$(cat build/scheduler.pid)"` (a pattern would match other checkouts too).
mkdir -p build
echo $$ >build/scheduler.pid
exec ./build-release/src/cmd/scheduler/scheduler
