# bash completion for capsleuth                             -*- shell-script -*-
# Every option of "capsleuth --help" must appear here; a test checks it.

_capsleuth()
{
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
        -h | --help | -V | --version)
            return
            ;;
        --json | --plot)
            _filedir
            return
            ;;
        --journal)
            _filedir -d
            return
            ;;
        --label)
            mapfile -t COMPREPLY < <(compgen -W 'dos gpt' -- "$cur")
            return
            ;;
        --fs)
            mapfile -t COMPREPLY < <(compgen -W 'vfat exfat ext4' -- "$cur")
            return
            ;;
        --fix-size)
            mapfile -t COMPREPLY < <(compgen -W '1G 4G 8G 16G 32G' -- "$cur")
            return
            ;;
        --fs-label)
            return
            ;;
        -m | --safety-margin)
            # A percentage of the free space, 1 to 100.
            mapfile -t COMPREPLY < <(compgen -W '98 95 90 80 50' -- "$cur")
            return
            ;;
    esac

    # --json=FILE and the like: only options that take a value get one.
    $split && return

    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '-h --help -V --version -s --skip-verify
            -k --keep-files -v --verify-only --no-color -a --ascii-only
            -q --quick -f --force --allow-system-disk -m --safety-margin --json --plot
            --journal --restore --discard-journal --destructive -y --yes --fix --fix-size --label --fs
            --fs-label' -- "$cur")
        return
    fi

    # Count the positionals before the cursor, skipping the values of the
    # options that take one: the first is FILE_PATH, the second SIZE.
    local i positionals=0
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            -m | --safety-margin | --json | --plot | --journal | --fix-size | --label | --fs | --fs-label)
                ((i++))
                ;;
            -*) ;;
            *) ((positionals++)) ;;
        esac
    done

    if ((positionals == 0)); then
        _filedir
    elif ((positionals == 1)); then
        mapfile -t COMPREPLY < <(compgen -W 'MAX 1G 4G 16G 32G 64G 128G' -- "$cur")
    fi
} &&
    complete -F _capsleuth capsleuth

# ex: filetype=sh
