# Completes one command line in an interactive zsh on a pseudo-terminal, as a
# person pressing Tab would, with the completion functions of DIR first in
# fpath and CWD as the directory. Prints the line after completion
# ("buffer: ..."), then what zsh listed below it, without escape sequences.
# Usage: zsh -f zsh_complete.zsh DIR CWD LINE
zmodload zsh/zpty || exit 2
setopt extended_glob
dir=$1 cwd=$2 line=$3
home=$(mktemp -d) || exit 2
trap 'rm -rf $home' EXIT
marker=$home/buffer ready=$home/ready

cat >$home/.zshrc <<RC
PS1='> '
LISTMAX=10000
unsetopt beep list_beep
bindkey -e
fpath=(${(q)dir} \$fpath)
autoload -U compinit && compinit -u -D
dump-buffer() { print -r -- "\$BUFFER" >${(q)marker} }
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
# waits until the editor has started on the line.
for i in {1..200}; do
  [[ -e $ready ]] && break
  sleep 0.1
done
[[ -e $ready ]] || { print -r -- "no line editor within 20 s"; exit 2 }
zpty -w -n z "$line"$'\t'
# Then a key whose widget saves the line. Keys are handled in order, so the
# file appears once the completion is done; it is typed again in case the
# machine is too busy for the first to arrive in time.
for i in {1..120}; do
  zpty -w -n z $'\C-x\C-d'
  sleep 0.25
  [[ -s $marker ]] && break
done
# The list below the line may still be on its way on a busy machine.
sleep 0.5
out=
while zpty -r -t z chunk; do out+=$chunk; done
[[ -s $marker ]] || { zpty -d z; print -r -- "no completion within 30 s: $out"; exit 2 }
buffer=$(<$marker)
zpty -d z
print -r -- "buffer: $buffer"
# CSI sequences (cursor moves, colours) and carriage returns become blanks.
print -r -- ${${out//$'\e'\[[0-9;?]#[A-Za-z]/ }//$'\r'/ }
