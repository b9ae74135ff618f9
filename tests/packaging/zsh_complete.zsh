# Completes one command line in an interactive zsh on a pseudo-terminal, as a
# person pressing Tab would, with the completion functions of DIR first in
# fpath and CWD as the directory. Prints the line after completion
# ("buffer: ..."), then what zsh listed below it, without escape sequences.
# With DUMP, compinit keeps its dump there: the first run writes it, the
# later ones (of the same DIR) load it instead of scanning all of fpath again.
# Usage: zsh -f zsh_complete.zsh DIR CWD LINE [DUMP]
zmodload zsh/zpty || exit 2
zmodload zsh/zselect || exit 2
setopt extended_glob
dir=$1 cwd=$2 line=$3 dump=${4:-}
home=$(mktemp -d) || exit 2
trap 'rm -rf $home' EXIT
marker=$home/buffer ready=$home/ready
# What the widget below writes to the terminal once the line and its list are
# out: an OSC sequence, which draws nothing.
done_seq=$'\e]0;zsh-complete-done\a'

if [[ -n $dump ]]; then
  compinit_args="-u -d ${(q)dump}"
else
  compinit_args="-u -D"
fi
cat >$home/.zshrc <<RC
PS1='> '
LISTMAX=10000
unsetopt beep list_beep
bindkey -e
fpath=(${(q)dir} \$fpath)
autoload -U compinit && compinit $compinit_args
# With keys already waiting, zle leaves the redisplay after a widget (the
# line and the list below it) until they are handled: -R draws it now, so
# that it is on the terminal before the sequence that says it is done.
dump-buffer() {
  zle -R
  print -r -- "\$BUFFER" >${(q)marker}
  print -rn -- ${(q)done_seq}
}
zle -N dump-buffer
zle-line-init() { : >${(q)ready} }
zle -N zle-line-init
bindkey '^X^D' dump-buffer
RC

cd $cwd || exit 2
# The shell forked for the pseudo-terminal inherits this script's traps: it
# must not remove $home when it ends.
zpty z "trap - EXIT; ZDOTDIR=${(q)home} zsh -d -i"
# Keys typed before the line editor has put the terminal in raw mode would
# meet the line discipline's own editing (^D ends a line there), so typing
# waits until the editor has started on the line (polled every 10 ms).
for i in {1..2000}; do
  [[ -e $ready ]] && break
  zselect -t 1
done
[[ -e $ready ]] || { print -r -- "no line editor within 20 s"; exit 2 }
zpty -w -n z "$line"$'\t'
# Then a key whose widget saves the line and says so on the terminal. Keys
# are handled in order, so that comes once the completion is done; the key
# is typed again every 2 s in case the machine is too busy for the first to
# arrive in time.
out= chunk=
for i in {1..3000}; do
  (( i % 200 == 1 )) && zpty -w -n z $'\C-x\C-d'
  while zpty -r -t z chunk; do out+=$chunk; done
  [[ $out == *$done_seq* ]] && break
  zselect -t 1
done
[[ $out == *$done_seq* && -s $marker ]] || { zpty -d z; print -r -- "no completion within 30 s: $out"; exit 2 }
buffer=$(<$marker)
zpty -d z
print -r -- "buffer: $buffer"
out=${out%%$done_seq*}
# CSI sequences (cursor moves, colours) and carriage returns become blanks.
print -r -- ${${out//$'\e'\[[0-9;?]#[A-Za-z]/ }//$'\r'/ }
