#!/usr/bin/env bash
# `cmake --install` under a DESTDIR puts exactly the tool's files in their
# places, usable: the binary runs, the manual page renders, the completions
# parse. scripts/uninstall (make uninstall) then removes every one of them,
# and says so when there is nothing left to remove.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
. "$(dirname "$0")/lib.sh"

build_dir=$1
source_dir=$2
work=$(mktemp -d)
prefix=/usr/local
root=$work/root$prefix

# The install writes the build folder's install_manifest.txt: a real `make
# install`'s record is put back afterwards.
manifest=$build_dir/install_manifest.txt
[ -f "$manifest" ] && cp -p "$manifest" "$work/manifest.saved"
restore() {
  if [ -f "$work/manifest.saved" ]; then cp -p "$work/manifest.saved" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$work"
}
trap restore EXIT

if ! DESTDIR=$work/root cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" 2>&1; then
  fail "cmake --install failed: $(cat "$work/install.log")"
  finish
fi

expected=(
  bin/capsleuth
  share/man/man1/capsleuth.1.gz
  share/bash-completion/completions/capsleuth
  share/zsh/vendor-completions/_capsleuth
  share/doc/capsleuth/README.md
  share/doc/capsleuth/copyright
  share/doc/capsleuth/json.md
  share/capsleuth/results.schema.json
  share/capsleuth/probe.schema.json
)
installed=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort)
[ "$installed" = "$(printf '%s\n' "${expected[@]}" | sort)" ] ||
  fail "installed files differ from the tool's (< missing, > extra): $(diff <(printf '%s\n' "${expected[@]}" | sort) <(echo "$installed") | grep '^[<>]' | tr '\n' ' ')"

[ -x "$root/bin/capsleuth" ] || fail "bin/capsleuth is not executable"
got=$("$root/bin/capsleuth" --version 2>&1)
[ "$got" = "$("$build_dir/capsleuth" --version)" ] || fail "the installed capsleuth --version says '$got'"
mode=$(stat -c %a "$root/share/man/man1/capsleuth.1.gz")
[ "$mode" = 644 ] || fail "the manual page has mode $mode, not 644"

gzip -t "$root/share/man/man1/capsleuth.1.gz" 2>/dev/null || fail "capsleuth.1.gz is not gzip data"
cmp -s <(gzip -dc "$root/share/man/man1/capsleuth.1.gz") "$source_dir/doc/capsleuth.1" ||
  fail "capsleuth.1.gz is not doc/capsleuth.1: rebuild the capsleuth_man target"
if command -v man >/dev/null; then
  rendered=$(MANWIDTH=80 man -l "$root/share/man/man1/capsleuth.1.gz" 2>&1)
  grep -q '^SYNOPSIS' <<<"$rendered" || fail "man -l does not render the installed manual page"
else
  echo "note: man is not installed, the installed page is not rendered"
fi
bash -n "$root/share/bash-completion/completions/capsleuth" || fail "the installed bash completion does not parse"
if command -v zsh >/dev/null; then
  zsh -n "$root/share/zsh/vendor-completions/_capsleuth" || fail "the installed zsh completion does not parse"
fi

# Uninstall: every file goes, capsleuth's documents folder too.
if ! DESTDIR=$work/root "$source_dir/scripts/uninstall" "$build_dir" >"$work/uninstall.log" 2>&1; then
  fail "scripts/uninstall failed: $(cat "$work/uninstall.log")"
fi
left=$(cd "$root" && find . -type f -o -type l)
[ -z "$left" ] || fail "uninstall left files: $left"
[ ! -e "$root/share/doc/capsleuth" ] || fail "uninstall left share/doc/capsleuth"
[ -d "$root/bin" ] || fail "uninstall removed bin/, a folder that is not capsleuth's own"

# Nothing installed now: a second uninstall refuses, with a reason.
if DESTDIR=$work/root "$source_dir/scripts/uninstall" "$build_dir" >"$work/again.log" 2>&1; then
  fail "a second uninstall succeeded with nothing installed"
fi
grep -q 'nothing to remove' "$work/again.log" || fail "a second uninstall says: $(cat "$work/again.log")"

finish
