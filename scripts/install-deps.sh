#!/usr/bin/env bash
# Installs everything the build, the tests and the service need, from Debian packages.
# Idempotent: when every package is already there it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git curl ca-certificates
  libboost1.81-dev libboost-json1.81-dev libboost-stacktrace1.81-dev
  libyaml-cpp-dev libsqlite3-dev sqlite3 libpq-dev libcrypt-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev postgresql-15 clang-format
  dante-server microsocks tinyproxy redis-server libhiredis-dev proxychains4 python3-socks openssl
  # the web console's build and its browser test (a CJK font for readable screenshots)
  nodejs chromium chromium-driver python3-selenium python3-yaml fonts-wqy-microhei
  # fuzzing (libFuzzer)
  clang-16 libclang-rt-16-dev
)
# npm: the machine's Node.js may bring its own npm (not a Debian package); Debian's
# npm would clash with it, so it is taken only where no npm command exists.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
