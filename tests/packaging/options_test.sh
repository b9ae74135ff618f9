#!/usr/bin/env bash
# The manual page and both shell completions cannot fall behind the command
# line: every option of --help is in each of them, and each of them names only
# options that --help knows. The manual page's version is the binary's.
# Usage: options_test.sh CAPSLEUTH SOURCE_DIR
set -uo pipefail
. "$(dirname "$0")/lib.sh"

binary=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

options=$(help_options "$binary")
for must in --help --version --json --plot --safety-margin -m; do
  grep -qx -- "$must" <<<"$options" || fail "the --help parser missed $must: is the help's layout new?"
done

# The manual page with \- read as -, and only the tags of its .TP entries (the
# lines that name what the entry explains), so an option merely mentioned in
# passing does not count as documented.
sed 's/\\-/-/g' "$source_dir/doc/capsleuth.1" >"$work/man-text"
awk '/^\.TP/ { getline; print }' "$work/man-text" >"$work/man-entries"

documents=(
  "manual page entries|$work/man-entries|$work/man-text"
  "bash completion|$source_dir/completions/capsleuth.bash|$source_dir/completions/capsleuth.bash"
  "zsh completion|$source_dir/completions/_capsleuth|$source_dir/completions/_capsleuth"
)
declare -A known
while IFS= read -r option; do known[$option]=1; done <<<"$options"
for document in "${documents[@]}"; do
  IFS='|' read -r name entries whole <<<"$document"
  text=$(<"$entries")
  while IFS= read -r option; do
    text_has_option "$text" "$option" || fail "$name: $option of --help is missing"
  done <<<"$options"
  # Long options the document names that --help does not know: a renamed or
  # removed option left behind.
  for option in $(grep -oE -- '(^|[^-A-Za-z0-9])--[a-z][a-z-]*' "$whole" | sed 's/^[^-]*//' | sort -u); do
    [[ -n ${known[$option]:-} ]] || fail "$name: names $option, which --help does not know"
  done
done

version=$("$binary" --version | awk '{ print $NF }')
grep -qE "^\.TH CAPSLEUTH 1 [^ ]+ \"Capsleuth $version\"" "$source_dir/doc/capsleuth.1" ||
  fail "manual page: its .TH line does not name version $version of --version"

finish
