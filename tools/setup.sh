#!/usr/bin/env bash
# Installs every Debian package the build and the tests need (idempotent), then configures and
# builds. Usage: tools/setup.sh [build-dir] [extra cmake args...]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
shift || true

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format git
  qt6-base-dev qt6-translations-l10n libgl-dev
  libraw-dev libopenjp2-7-dev libjpeg-dev libpng-dev zlib1g-dev libtiff-dev libfftw3-dev libdeflate-dev libgif-dev liblcms2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  fonts-dejavu-core xvfb xauth x11-apps
  libtiff-tools netpbm giflib-tools imagemagick libimage-exiftool-perl libjpeg-turbo-progs
  pngcheck libopenjp2-tools libraw-bin parallel python3-pil
  help2man appstream dpkg-dev locales
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The tests run once more in a locale with a decimal comma.
if ! locale -a | grep -qix 'de_DE.utf-\?8'; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$BUILD"
