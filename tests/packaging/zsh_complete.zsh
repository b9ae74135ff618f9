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
marker=$home/buffer

cat >$home/.zshrc <<RC
PS1='> '
LISTMAX=10000
unsetopt beep list_beep
bindkey -e
fpath=(${(q)dir} \$fpath)
autoload -U compinit && compinit -u -D
dump-buffer() { print -r -- "\$BUFFER" >${(q)marker} }
zle -N dump-buffer
bindkey '^X^D' dump-buffer
RC

cd $cwd || exit 2
zpty z "ZDOTDIR=${(q)home} zsh -d -i"
# The prompt: the line editor is ready, and keys typed now are kept.
zpty -r z out '*> *' || exit 2
zpty -w -n z "$line"$'\t'
# Then a key whose widget saves the line. Keys are handled in order, so the
# file appears once the completion is done; a key the terminal set-up drops
# is typed again.
for i in {1..40}; do
  zpty -w -n z $'\C-x\C-d'
  sleep 0.25
  [[ -s $marker ]] && break
done
# The list below the line may still be on its way on a busy machine.
sleep 0.5
out=
while zpty -r -t z chunk; do out+=$chunk; done
zpty -d z
[[ -s $marker ]] || { print -r -- "no completion within 10 s: $out"; exit 2 }
print -r -- "buffer: $(<$marker)"
# CSI sequences (cursor moves, colours) and carriage returns become blanks.
print -r -- ${${out//$'\e'\[[0-9;?]#[A-Za-z]/ }//$'\r'/ }
