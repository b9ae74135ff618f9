# shellcheck shell=bash
# Shared by the packaging tests: skipping, failing, and the options of the
# real binary's --help.

# ctest reads this status as a skipped test (SKIP_RETURN_CODE).
SKIP=77

skip() {
  echo "SKIPPED: $*"
  exit "$SKIP"
}

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}

# Every option of `capsleuth --help`, short and long, one a line: the first
# column of the lines of the Options section, such as
# "  -m,--safety-margin SAFETY_MARGIN=98  Safety margin ...".
help_options() {
  "$1" --help | awk '
    /^Options:/ { in_options = 1; next }
    in_options && /^[^ ]/ { in_options = 0 }
    in_options && /^  +-/ {
      n = split($1, names, ",")
      for (i = 1; i <= n; i++) print names[i]
    }'
}

# Whether FILE holds OPTION as a word of its own: --json in "--json FILE" or
# "'--json=[", but not inside --json-out; -s in "-s," but not in --skip.
has_option() {
  grep -qE -- "(^|[^-A-Za-z0-9])$2([^-A-Za-z0-9]|\$)" "$1"
}

# The same test on TEXT itself, in the shell, without a process: a line's
# start and end are a newline (not one of [-A-Za-z0-9]) or the text's own.
text_has_option() {
  local pattern="(^|[^-A-Za-z0-9])$2([^-A-Za-z0-9]|\$)"
  [[ $1 =~ $pattern ]]
}
