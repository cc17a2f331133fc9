#!/usr/bin/env bash
# Installs every system and Python dependency needed to build and test tessel_orvel.
# Safe to run repeatedly: it only calls the package managers for what is missing.
set -euo pipefail

APT_PACKAGES=(
  build-essential pkg-config
  libboost1.81-dev
  nlohmann-json3-dev
  libspdlog-dev libfmt-dev
  libgtest-dev
  libqoi-dev libstb-dev libwebp-dev libpng-dev
  libmd-dev libssl-dev openssl libcurl4-openssl-dev ca-certificates
  clang-14 libclang-rt-14-dev
  chromium  # the monitoring page is tested in a headless browser
)
PIP_PACKAGES=(
  "scikit-build-core>=0.10" "nanobind>=2.4" cmake ninja
  pytest pytest-asyncio pypostcard uvloop mypy
)

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

PYTHON="${PYTHON:-python3}"
if ! "$PYTHON" - "${PIP_PACKAGES[@]}" <<'PY'
import sys
from importlib import metadata
import re
for spec in sys.argv[1:]:
    name = re.split(r"[<>=!~ ]", spec, 1)[0]
    try:
        metadata.version(name)
    except metadata.PackageNotFoundError:
        sys.exit(1)
PY
then
  "$PYTHON" -m pip install -q "${PIP_PACKAGES[@]}"
fi
