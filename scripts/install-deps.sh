#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and only those that are missing.
# One list, used by both `make test` and `make run`; `install-deps.sh fuzz` adds clang and its
# sanitizer and libFuzzer runtimes for the fuzz targets (scripts/fuzz.sh).
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build make pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  juce-modules-source
  ableton-link-dev libasio-dev
  iproute2 util-linux
  python3
  liboscpack-dev
  libsndfile1-dev
  libkissfft-dev
  libasound2-dev libjack-jackd2-dev jackd2
  libsdl2-dev
  libfreetype-dev libcurl4-openssl-dev
)
for group in "$@"; do
  case "$group" in
    fuzz) PACKAGES+=(clang libclang-rt-14-dev) ;;
    *) echo "install-deps.sh: unknown package group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "These Debian packages are missing; install them as root:" >&2
  echo "  apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update -q
apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
