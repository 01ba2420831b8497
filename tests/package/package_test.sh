#!/usr/bin/env bash
# Makes the Debian package from the build, unpacks it and tries what it holds: the programs run,
# the manual pages render without a warning, the bash completion offers what it should, the
# package holds exactly the files meant, and lintian finds no error in it.
#   package_test.sh CPACK BUILD_DIR VERSION GUI(0|1)
set -euo pipefail

cpack=$1
build=$2
version=$3
gui=$4

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for tool in "$cpack" dpkg-deb dpkg man lintian gzip file; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
bash_completion=/usr/share/bash-completion/bash_completion
[[ -r $bash_completion ]] || { echo "FAIL: $bash_completion is missing (package bash-completion)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C.UTF-8

# ---- The package, made once into a folder of the test's own ----
if ! "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack could not make the package" >&2
  exit 1
fi
arch=$(dpkg --print-architecture)
deb=$work/out/flash-update_${version}_${arch}.deb
if [[ ! -f $deb ]]; then
  ls -l "$work/out" >&2
  echo "FAIL: no $(basename "$deb")" >&2
  exit 1
fi
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

# ---- Its control fields ----
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == flash-update ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)'"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture is '$(field Architecture)'"
[[ $(field Section) == electronics ]] || fail "Section is '$(field Section)'"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer is '$(field Maintainer)'"
depends=$(field Depends)
for lib in libc6 libstdc++6 libqt6core6; do
  [[ $depends == *"$lib "* || $depends == *"$lib," || $depends == *"$lib" ]] ||
    fail "Depends lacks $lib (dpkg-shlibdeps): '$depends'"
done
if ((gui)); then
  [[ $depends == *libqt6widgets6* ]] || fail "Depends lacks libqt6widgets6: '$depends'"
fi
description=$(field Description)
[[ $(wc -l <<<"$description") -ge 3 ]] || fail "the description has no paragraph: '$description'"

# ---- Exactly the files meant, nothing of the tests, benchmarks or tools ----
expected=(
  ./usr/bin/flash-update-cli
  ./usr/bin/radio-sim
  ./usr/share/bash-completion/completions/flash-update-cli
  ./usr/share/bash-completion/completions/radio-sim
  ./usr/share/doc/flash-update/changelog.gz
  ./usr/share/doc/flash-update/copyright
  ./usr/share/man/man1/flash-update-cli.1.gz
  ./usr/share/man/man1/radio-sim.1.gz
)
if ((gui)); then
  expected+=(
    ./usr/bin/flash-update
    ./usr/share/applications/flash-update.desktop
    ./usr/share/icons/hicolor/16x16/apps/flash-update.png
    ./usr/share/icons/hicolor/32x32/apps/flash-update.png
    ./usr/share/icons/hicolor/48x48/apps/flash-update.png
    ./usr/share/icons/hicolor/64x64/apps/flash-update.png
    ./usr/share/man/man1/flash-update.1.gz
  )
fi
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort >"$work/files"
printf '%s\n' "${expected[@]}" | sort >"$work/expected"
if ! diff -u "$work/expected" "$work/files" >"$work/files.diff"; then
  cat "$work/files.diff" >&2
  fail "the package does not hold exactly the files meant (- missing, + unexpected)"
fi

root=$work/root
dpkg-deb -x "$deb" "$root"

# ---- The programs run from the unpacked tree; the window's program needs no display for it ----
programs=(flash-update-cli radio-sim)
((gui)) && programs+=(flash-update)
for program in "${programs[@]}"; do
  if ! out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/$program" --version 2>&1); then
    fail "$program --version failed: $out"
  elif [[ $out != "$program $version" ]]; then
    fail "$program --version printed '$out', not '$program $version'"
  fi
  if file -b "$root/usr/bin/$program" | grep -q 'not stripped'; then
    fail "$program is not stripped"
  fi
done

# ---- The manual pages render without a warning ----
for program in "${programs[@]}"; do
  page=$root/usr/share/man/man1/$program.1.gz
  gzip -t "$page" || { fail "$program.1.gz is not gzip data"; continue; }
  if ! MANWIDTH=80 man --warnings -l "$page" >"$work/page.txt" 2>"$work/page.err"; then
    fail "man -l $program.1.gz failed: $(cat "$work/page.err")"
  elif [[ -s $work/page.err ]]; then
    fail "man --warnings -l $program.1.gz: $(cat "$work/page.err")"
  fi
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS 'EXIT STATUS' EXAMPLES 'SEE ALSO'; do
    grep -q "^$section\$" "$work/page.txt" || fail "$program(1) has no $section section"
  done
done
# Every subcommand and exit code has its place in flash-update-cli(1).
MANWIDTH=80 man -l "$root/usr/share/man/man1/flash-update-cli.1.gz" 2>/dev/null >"$work/cli.txt"
for word in update verify test check ports station; do
  grep -Eq "^ +$word( |$)" "$work/cli.txt" || fail "flash-update-cli(1) does not describe '$word'"
done
for code in 0 1 2 3 4 5 6 130; do
  grep -Eq "^ +$code(,| |$)" "$work/cli.txt" || fail "flash-update-cli(1) does not list exit status $code"
done
# Every option of radio-sim's usage is in its page.
for option in $("$root/usr/bin/radio-sim" --help | grep -o -- '--[a-z-]*' | sort -u); do
  MANWIDTH=80 man -l "$root/usr/share/man/man1/radio-sim.1.gz" 2>/dev/null | grep -q -- "$option" ||
    fail "radio-sim(1) does not describe $option"
done

# ---- The completion loads in bash and offers what it should ----
# A stand-in program answers `ports`, so that --port is completed from what it lists.
mkdir -p "$work/stub" "$work/files-here"
cat >"$work/stub/flash-update-cli" <<'STUB'
#!/bin/sh
[ "$1" = ports ] && [ "$2" = --plain ] || exit 2
printf 'COM1\t/dev/ttyS0\t\tserial8250\t\t\n'
printf -- '-\t/dev/ttyUSB0\t/dev/serial/by-id/usb-FTDI_Radio_A1-if00-port0\tftdi_sio\tRadio cable\tA1\n'
STUB
chmod +x "$work/stub/flash-update-cli"
touch "$work/files-here/731_new.ruf" "$work/files-here/notes.txt"
# A library directory beside, so that the cases that list the files here do not meet it.
mkdir -p "$work/firmware-lib"
mkdir -p "$work/ports/by-id"
ln -s /dev/null "$work/ports/by-id/usb-Radio_B2-if00-port0"

completion=$root/usr/share/bash-completion/completions
cat >"$work/complete.sh" <<'SCRIPT'
source "$BASH_COMPLETION_MAIN"
source "$COMPLETIONS/flash-update-cli"
source "$COMPLETIONS/radio-sim"
complete -p flash-update-cli radio-sim >/dev/null || { echo "not registered"; exit 1; }
# offers FUNCTION WORD... : what the completion offers for the last word, sorted, on one line
offers() {
  local function=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
  echo
}
cd "$FILES_HERE"
offers _flash_update_cli flash-update-cli ''
offers _flash_update_cli flash-update-cli station ''
offers _flash_update_cli flash-update-cli update 731_new.ruf --
offers _flash_update_cli flash-update-cli station verify 731_new.ruf --w
offers _flash_update_cli "$STUB" update 731_new.ruf --port ''
offers _flash_update_cli "$STUB" verify 731_new.ruf --port=CO
offers _flash_update_cli flash-update-cli update ''
offers _flash_update_cli flash-update-cli station --port COM1 ''
offers _flash_update_cli flash-update-cli station --match 'usb-*' --port=COM1 ''
offers _flash_update_cli "$STUB" update 731_new.ruf --port ../ports/by-id/u
offers _flash_update_cli flash-update-cli ports --
offers _radio_sim radio-sim --model ''
offers _radio_sim radio-sim --gen
offers _flash_update_cli flash-update-cli station update --library ../firm
offers _flash_update_cli flash-update-cli check --
SCRIPT
want=(
  "check ports station test update verify --help --version "
  "update verify "
  "--help --ignore-replies --library --log --port --report --verify "
  "--watch --watch-dir "
  "/dev/serial/by-id/usb-FTDI_Radio_A1-if00-port0 /dev/ttyS0 /dev/ttyUSB0 COM1 "
  "COM1 "
  "731_new.ruf "
  "update verify "
  "update verify "
  "../ports/by-id/usb-Radio_B2-if00-port0 "
  "--help --plain "
  "heron kestrel mistral qs742 tern tern2 "
  "--generate "
  "../firmware-lib "
  "--help --library "
)
if ! BASH_COMPLETION_MAIN=$bash_completion COMPLETIONS=$completion STUB=$work/stub/flash-update-cli \
  FILES_HERE=$work/files-here bash --norc --noprofile "$work/complete.sh" >"$work/offers" 2>"$work/offers.err"; then
  fail "the completion scripts do not load: $(cat "$work/offers" "$work/offers.err")"
else
  [[ -s $work/offers.err ]] && fail "the completion scripts wrote to stderr: $(cat "$work/offers.err")"
  mapfile -t got <"$work/offers"
  for i in "${!want[@]}"; do
    expect=$(tr ' ' '\n' <<<"${want[i]}" | grep -v '^$' | sort | tr '\n' ' ')
    [[ ${got[i]-} == "$expect" ]] || fail "completion case $((i + 1)): offered '${got[i]-}', wanted '$expect'"
  done
fi

# ---- lintian: no errors; warnings shown ----
lintian --allow-root --display-info --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || true
if [[ -s $work/lintian.txt ]]; then
  echo "lintian:"
  sed 's/^/  /' "$work/lintian.txt"
fi
if grep -q '^E: ' "$work/lintian.txt"; then
  fail "lintian reports errors"
fi
if grep -Eqv '^(W|I|N|P|X|O): ' "$work/lintian.txt"; then
  # Anything but a tag line (a failure of lintian itself) counts as an error too.
  grep -Ev '^(W|I|N|P|X|O): ' "$work/lintian.txt" >&2
  fail "lintian did not check the package cleanly"
fi

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checked: $(basename "$deb")"
