#!/usr/bin/env bash
# Builds the web console into web/dist (index.html, favicon.ico, assets/) from the
# npm packages locked in web/package-lock.json. The service runs without it; with
# it, install mode and normal operation serve the console.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/web"

for tool in node npm; do
  command -v "$tool" >/dev/null || { echo "build-web: $tool not found (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
# The build tool needs Node.js 20.19 or later.
if ! node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a===20&&b>=19)?0:1)'; then
  echo "build-web: Node.js $(node --version) is too old; 20.19 or later is needed" >&2
  exit 1
fi

# A fresh install from the lock file whenever node_modules is missing or older than it.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
npm run --silent build
echo "build-web: $(cd dist && find . -type f | wc -l) files in web/dist"
