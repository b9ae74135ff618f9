#!/usr/bin/env bash
# The shell completions complete what a person types: options from a prefix,
# file names where the command line takes a file, sizes where it takes a size,
# numbers for the safety margin, and nothing after the last argument.
# Usage: completion_test.sh bash|zsh CAPSLEUTH SOURCE_DIR
set -uo pipefail
. "$(dirname "$0")/lib.sh"

shell=$1
binary=$2
source_dir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# What the file-name cases complete, relative to the shell's directory $work.
touch "$work/result.json"
mkdir "$work/sub"
options=$(help_options "$binary")

# Each case: the line typed before Tab, then what must hold of the answer:
#   has:WORD   WORD is among the completions
#   all:REGEX  every completion matches REGEX (and there is at least one)
#   none       no completion
#   options    exactly the options of --help
bash_cases=(
  "capsleuth --js|has:--json all:^--json$"
  "capsleuth --pl|all:^--plot$"
  "capsleuth --sa|all:^--safety-margin$"
  "capsleuth -|options"
  "capsleuth --json res|all:^result\.json$"
  "capsleuth --json=res|all:^result\.json$"
  "capsleuth --plot su|has:sub"
  "capsleuth res|all:^result\.json$"
  "capsleuth su|has:sub"
  "capsleuth sub |has:MAX has:1G has:4G has:16G all:^(MAX|[0-9]+[KMGT])$"
  "capsleuth sub 4|all:^4"
  "capsleuth -m |all:^[0-9]+$"
  "capsleuth --safety-margin |all:^[0-9]+$"
  "capsleuth --json out.json sub |has:MAX"
  "capsleuth -k -m 90 --plot p.svg sub |has:MAX"
  "capsleuth sub 4G |none"
  "capsleuth --version |none"
)

# Sets COMP_* as bash does for LINE with the cursor at its end (a word with
# = splits into three, as COMP_WORDBREAKS has it) and runs the completion.
complete_line() {
  local line=$1 word
  local -a typed
  read -ra typed <<<"$line"
  COMP_WORDS=()
  for word in "${typed[@]}"; do
    if [[ $word == ?*=* ]]; then COMP_WORDS+=("${word%%=*}" "=" "${word#*=}"); else COMP_WORDS+=("$word"); fi
  done
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  "$completer" capsleuth "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
}

check_answer() {
  local line=$1 checks=$2 answer=$3 check
  for check in $checks; do
    case $check in
      has:*) grep -qxF -- "${check#has:}" <<<"$answer" || fail "[$line] offers no ${check#has:}: $(tr '\n' ' ' <<<"$answer")" ;;
      all:*)
        if [ -z "$answer" ]; then
          fail "[$line] offers nothing"
        elif grep -qvE -- "${check#all:}" <<<"$answer"; then
          fail "[$line] offers $(grep -vE -- "${check#all:}" <<<"$answer" | tr '\n' ' ')against ${check#all:}"
        fi
        ;;
      none) [ -z "$answer" ] || fail "[$line] offers $(tr '\n' ' ' <<<"$answer")expected nothing" ;;
      options) [ "$answer" = "$(sort -u <<<"$options")" ] ||
        fail "[$line] offers other options than --help: $(diff <(sort -u <<<"$options") <(echo "$answer") | grep '^[<>]' | tr '\n' ' ')" ;;
    esac
  done
}

case $shell in
  bash)
    framework=/usr/share/bash-completion/bash_completion
    [ -f "$framework" ] || skip "bash-completion is not installed (scripts/install-deps test installs it)"
    set +u  # the framework reads unset variables
    # shellcheck source=/dev/null
    . "$framework"
    # shellcheck source=/dev/null
    . "$source_dir/completions/capsleuth.bash"
    registration=$(complete -p capsleuth 2>/dev/null)
    [[ $registration == "complete -F "*" capsleuth" ]] || fail "the script registers no function for capsleuth: $registration"
    completer=$(awk '{ print $3 }' <<<"$registration")
    cd "$work" || exit 1
    for case_ in "${bash_cases[@]}"; do
      line=${case_%%|*}
      complete_line "$line"
      answer=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort -u)
      check_answer "$line" "${case_#*|}" "$answer"
    done
    ;;
  zsh)
    command -v zsh >/dev/null || skip "zsh is not installed (scripts/install-deps test installs it)"
    err=$(zsh -n "$source_dir/completions/_capsleuth" 2>&1) || fail "zsh -n: $err"
    head -1 "$source_dir/completions/_capsleuth" | grep -qx '#compdef capsleuth' ||
      fail "the first line is not '#compdef capsleuth', so compinit does not bind it"
    zsh -f -c 'zmodload zsh/zpty' 2>/dev/null || skip "zsh has no zpty module to drive an interactive shell"
    # Each case: the line typed before Tab, then
    #   buffer=TEXT  the line after completion
    #   lists=WORD   WORD is in the list shown under the line
    #   options      every option of --help is in that list
    zsh_cases=(
      "capsleuth --js|buffer=capsleuth --json="
      "capsleuth --pl|buffer=capsleuth --plot="
      "capsleuth --json=res|buffer=capsleuth --json=result.json "
      "capsleuth --plot res|buffer=capsleuth --plot result.json "
      "capsleuth res|buffer=capsleuth result.json "
      "capsleuth sub |lists=MAX lists=4G lists=16G"
      "capsleuth sub 12|buffer=capsleuth sub 128G "
      "capsleuth -m |lists=98 lists=50"
      "capsleuth -|options"
    )
    # compinit scans all of fpath once, for the first case, and leaves its
    # dump (which binds capsleuth to _capsleuth by the #compdef line) to the others.
    for case_ in "${zsh_cases[@]}"; do
      line=${case_%%|*}
      screen=$(timeout 60 zsh -f "$(dirname "$0")/zsh_complete.zsh" "$source_dir/completions" "$work" "$line" \
        "$work/.zcompdump" 2>&1)
      status=$?
      [ "$status" -eq 0 ] || { fail "[$line] zsh did not complete (status $status): $screen"; continue; }
      buffer=$(sed -n 's/^buffer: //p' <<<"$screen")
      listed=$(sed '1d' <<<"$screen" | tr -s ' \t' '\n')
      for check in ${case_#*|}; do
        case $check in
          buffer=*)
            expected=${case_#*|buffer=}
            [ "$buffer" = "$expected" ] || fail "[$line] completes to '$buffer', expected '$expected'"
            break
            ;;
          lists=*) grep -qxF -- "${check#lists=}" <<<"$listed" || fail "[$line] lists no ${check#lists=}" ;;
          options)
            while IFS= read -r option; do
              grep -qxF -- "$option" <<<"$listed" || fail "[$line] lists no $option"
            done <<<"$options"
            ;;
        esac
      done
    done
    ;;
  *)
    echo "usage: completion_test.sh bash|zsh CAPSLEUTH SOURCE_DIR" >&2
    exit 2
    ;;
esac

finish
