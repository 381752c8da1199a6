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
    --file | -f | --log | -l | --key | --json)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        return
        ;;
    --pipe | -p)
        COMPREPLY=($(compgen -c -- "$cur"))
        return
        ;;
    --interface | -i)
        _brolvane_receive_interfaces "$cur"
        return
        ;;
    --portbase | --port | -P | --sender | -s | --rendezvous | --mcast-rdv-address | -M | \
        --timeout | -t | --buffer | -b | --size | -n | --max-clock-skew | \
        --crypto-threads)
        # A number, an address or a size: nothing to offer.
        return
        ;;
    esac

    if [[ $cur == -* ]]; then
        local opts="--portbase --interface --sender --rendezvous --mcast-rdv-address --start
            --passive --timeout --loop --file --keep-partial --remove-mismatched --pipe --buffer --sha256 --key --max-clock-skew
            --crypto-threads
            --size --quiet
            --no-progress --log --json --help --version"
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        return
    fi
    # A plain argument names the output file.
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
}

complete -F _brolvane_receive brolvane-receive
