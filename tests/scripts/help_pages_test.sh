#!/usr/bin/env bash
# Each program's --help and its manual page name the same options, and every line of the help
# fits a terminal of 80 columns. The help is made from the table the options are read by, so
# this is where an option added to the table but not to the page (or the other way) shows.
# Arguments: BINARY_DIR SOURCE_DIR.
set -u
build=$1
source_dir=$2
failures=0

# The options a help lists: its lines that start (after at most six blanks) with a dash, up to
# the two blanks before the description.
help_options() {
  "$1" --help | grep -E '^ {2,6}-' | sed -E 's/^ +//; s/  .*//' | grep -oE -- '--?[A-Za-z][A-Za-z-]*' | sort -u
}

# The options a page's OPTIONS section gives a paragraph to: the line after each .TP.
page_options() {
  sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$1" | sed -n '/^\.TP/{n;p}' | sed 's/\\-/-/g' \
    | grep -oE -- '--?[A-Za-z][A-Za-z-]*' | sort -u
}

for entry in "app/tessera|tessera.1" "tools/tessera-render|tessera-render.1" "tools/tessera-song|tessera-song.1"; do
  IFS='|' read -r program page <<< "$entry"
  binary="$build/$program"
  [ -x "$binary" ] || { echo "FAIL: missing $binary" >&2; failures=$((failures + 1)); continue; }
  in_help=$(help_options "$binary")
  in_page=$(page_options "$source_dir/man/$page")
  if [ -z "$in_help" ] || [ "$in_help" != "$in_page" ]; then
    echo "FAIL: $program --help and man/$page differ (< help, > page):" >&2
    diff <(echo "$in_help") <(echo "$in_page") >&2
    failures=$((failures + 1))
  else
    echo "ok   $program: $(echo $in_help)"
  fi
  long=$("$binary" --help | awk 'length > 79')
  if [ -n "$long" ]; then
    echo "FAIL: $program --help has lines over 79 columns:" >&2
    echo "$long" >&2
    failures=$((failures + 1))
  fi
done
exit $((failures > 0))
