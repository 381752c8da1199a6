# bash completion for brolvane-receive                           -*- shell-script -*-
# Long options; paths after the options that take a file, commands after --pipe, interface
# names after --interface.

_brolvane_receive_interfaces() {
    local names=() dev
    for dev in /sys/class/net/*; do
        [[ -e $dev ]] && names+=("${dev##*/}")
    done
    COMPREPLY=($(compgen -W "${names[*]}" -- "$1"))
}

_brolvane_receive() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # "--file=pa" arrives as three words: --file, =, pa.
    if [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi

    case $prev in
    --file | --log)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        return
        ;;
    --pipe)
        COMPREPLY=($(compgen -c -- "$cur"))
        return
        ;;
    --interface)
        _brolvane_receive_interfaces "$cur"
        return
        ;;
    --portbase | --sender | --buffer | --size | --sha256 | --timeout)
        # A number, an address or a digest: nothing to offer.
        return
        ;;
    esac

    local opts="--file --pipe --portbase --interface --sender --buffer --size --sha256 --start
        --timeout --loop --passive --quiet --log --help --version"
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
}

complete -F _brolvane_receive brolvane-receive
