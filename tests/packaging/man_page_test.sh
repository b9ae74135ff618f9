#!/usr/bin/env bash
# The manual page is clean troff: mandoc's linter and groff (through man)
# find nothing to warn about, and it renders with the sections a reader looks
# for.
# Usage: man_page_test.sh CHECK PAGE  (CHECK: mandoc or groff)
set -uo pipefail
. "$(dirname "$0")/lib.sh"

check=$1
page=$2

case $check in
  mandoc)
    command -v mandoc >/dev/null || skip "mandoc is not installed (scripts/install-deps test installs it)"
    out=$(mandoc -T lint -W warning "$page" 2>&1)
    status=$?
    [ "$status" -eq 0 ] || fail "mandoc -T lint exited with $status"
    [ -z "$out" ] || fail "mandoc -T lint -W warning: $out"
    ;;
  groff)
    command -v man >/dev/null || skip "man is not installed (scripts/install-deps test installs man-db)"
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    # groff's warnings reach standard error; every one is a fault.
    MANWIDTH=80 man --warnings -E UTF-8 -l "$page" >"$work/out" 2>"$work/err"
    status=$?
    [ "$status" -eq 0 ] || fail "man -l exited with $status"
    [ ! -s "$work/err" ] || fail "groff warns: $(cat "$work/err")"
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT "EXIT STATUS" EXAMPLES "SEE ALSO"; do
      grep -qx "$section" "$work/out" || fail "the rendered page has no $section section"
    done
    # The exit statuses of --help are all there, each as an entry of its own.
    for code in 0 1 2 3 101 130; do
      grep -qE "^       $code +[A-Z]" "$work/out" || fail "EXIT STATUS does not explain $code"
    done
    for variable in NO_COLOR CLICOLOR CLICOLOR_FORCE TERM; do
      grep -qE "^       $variable( |$)" "$work/out" || fail "ENVIRONMENT does not explain $variable"
    done
    ;;
  *)
    echo "usage: man_page_test.sh mandoc|groff PAGE" >&2
    exit 2
    ;;
esac

finish
