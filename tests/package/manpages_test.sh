#!/usr/bin/env bash
# The manual pages say what the programs say: every option of a program's --help is described
# in its page's OPTIONS, every option there is in --help, and the page's exit statuses are the
# ones the program's help lists.
#   manpages_test.sh MANDIR CLI SIM [GUI]
set -uo pipefail
mandir=$1 cli=$2 sim=$3 gui=${4:-}
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Options of a help text: the first column of the lines that start with an option.
help_options() {
  sed -nE 's/^ +(-.*)$/\1/p' | sed -E 's/  .*//' | grep -oE '(^|[ ,])--?[A-Za-z][A-Za-z0-9-]*' |
    sed -E 's/^[ ,]//' | sort -u
}
# Options of a page: the tags of its OPTIONS section.
page_options() {
  awk '/^\.SH OPTIONS/ {on = 1; next} /^\.SH/ {on = 0} on && prev == ".TP" {print} {prev = $0}' "$1" |
    sed -E 's/\\-/-/g; s/\\f[BIRP]//g' | grep -oE '(^|[ "])--?[A-Za-z][A-Za-z0-9-]*' | sed -E 's/^[ "]//' |
    sort -u
}
# Exit statuses of a help text's "Exit codes:"/"Exit status:" paragraph; 128+N stands for 129 and up.
help_statuses() {
  tr '\n' ' ' | grep -oiE 'exit (codes|status):.*' | grep -oE '(: |; )[0-9]+(\+N)?' | grep -oE '[0-9]+(\+N)?' |
    sed 's/^128+N$/signal/' | sort -u
}
# Exit statuses of a page: the numbers starting the tags of EXIT STATUS (.TP tags, or .B lines).
page_statuses() {
  awk '/^\.SH EXIT STATUS/ {on = 1; next} /^\.SH/ {on = 0} on && /^\.BR? [0-9]/ {print}' "$1" |
    grep -oE '[0-9]+' | awk '{print ($1 > 128 ? "signal" : $1)}' | sort -u
}

compare() {   # compare WHAT PAGE-LIST HELP-LIST
  local what=$1
  local only_page only_help
  only_page=$(comm -23 <(echo "$2") <(echo "$3") | tr '\n' ' ')
  only_help=$(comm -13 <(echo "$2") <(echo "$3") | tr '\n' ' ')
  [[ -z ${only_page// /} ]] || fail "$what: in the page but not in --help: $only_page"
  [[ -z ${only_help// /} ]] || fail "$what: in --help but not in the page: $only_help"
  [[ -n $2 ]] || fail "$what: none found in the page"
}

# flash-update-cli: its own help and each subcommand's.
cli_help=$("$cli" --help)
for sub in update verify test check ports station; do
  cli_help+=$'\n'$("$cli" "$sub" --help)
done
compare "flash-update-cli options" "$(page_options "$mandir/flash-update-cli.1")" "$(help_options <<<"$cli_help")"
compare "flash-update-cli exit statuses" "$(page_statuses "$mandir/flash-update-cli.1")" \
  "$("$cli" --help | help_statuses)"

sim_help=$("$sim" --help)
compare "radio-sim options" "$(page_options "$mandir/radio-sim.1")" "$(help_options <<<"$sim_help")"
compare "radio-sim exit statuses" "$(page_statuses "$mandir/radio-sim.1")" "$(help_statuses <<<"$sim_help")"

if [[ -n $gui ]]; then
  # Without a display: --help must not need one.
  gui_help=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$gui" --help) ||
    fail "flash-update --help without a display: exit status $?"
  [[ $gui_help == "usage: flash-update "* ]] || fail "flash-update --help printed no usage: $gui_help"
  compare "flash-update options" "$(page_options "$mandir/flash-update.1")" "$(help_options <<<"$gui_help")"
  compare "flash-update exit statuses" "$(page_statuses "$mandir/flash-update.1")" "$(help_statuses <<<"$gui_help")"
fi

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "manual pages match the programs' help"
