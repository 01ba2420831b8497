#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and run.sh need, only those that are missing.
set -euo pipefail

# srecord: the tests make update files with an independent record-conversion tool.
packages=(cmake g++ ninja-build pkg-config qt6-base-dev libgtest-dev libgmock-dev libcli11-dev
          clang libclang-rt-dev xvfb xauth python3 locales
          dpkg-dev lintian man-db bash-completion file srecord)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then
    echo "These packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A locale with a decimal comma, under which the flash and app tests run once: every text the
# program formats itself must come out the same as under C.
test_locale=de_DE.UTF-8
if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf8'; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "The locale $test_locale is missing and generating it needs root" >&2
    exit 1
  fi
  echo "Generating the locale $test_locale"
  localedef -i de_DE -c -f UTF-8 de_DE.UTF-8
fi
