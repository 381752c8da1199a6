# bash completion for brolvane                                   -*- shell-script -*-
# Long options; paths after the options that take a file or a plug-in module, commands after
# --pipe, interface names after --interface.

_brolvane_interfaces() {
    local names=() dev
    for dev in /sys/class/net/*; do
        [[ -e $dev ]] && names+=("${dev##*/}")
    done
    COMPREPLY=($(compgen -W "${names[*]}" -- "$1"))
}

_brolvane() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # "--file=pa" arrives as three words: --file, =, pa.
    if [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi

    case $prev in
    --file | -f | --log | -l | --json | --rate-governor | -g | --key | --new-key)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        return
        ;;
    --pipe | -p)
        COMPREPLY=($(compgen -c -- "$cur"))
        return
        ;;
    --interface | -i)
        _brolvane_interfaces "$cur"
        return
        ;;
    --port | --portbase | -P | --blocksize | -b | --mcast-address | --mcast-data-address | -m | \
        --mcast-rdv-address | --mcast-all-address | -M | --max-bitrate | -r | --min-slice-size | \
        --default-slice-size | --slice-size | --max-slice-size | --ttl | -t | --fec | -F | \
        --rexmit-hello-interval | -H | --autostart | -S | --sendbuf | -s | --min-receivers | \
        --min-clients | -C | --max-wait | -W | --min-wait | -w | --start-timeout | -T | \
        --retries-until-drop | -R | --bw-period | -I | --print-uncompressed-position | -x | \
        --stat-period | --statistics-period | -z | --rehello-offset | -Y | --allow | \
        --crypto-threads)
        # A number, an address or a rate: nothing to offer.
        return
        ;;
    esac

    if [[ $cur == -* ]]; then
        local opts="--file --pipe --port --portbase --blocksize --interface --mcast-address
            --mcast-data-address --mcast-rdv-address --mcast-all-address --max-bitrate --autorate
            --rate-governor --point-to-point --pointopoint --nopoint-to-point --nopointopoint
            --async --half-duplex --full-duplex --broadcast --nokbd --streaming --daemon-mode
            --license --log --min-slice-size --default-slice-size --slice-size --max-slice-size
            --ttl --fec --rexmit-hello-interval --autostart --sendbuf --min-receivers
            --min-clients --max-wait --min-wait --start-timeout --retries-until-drop --bw-period
            --print-uncompressed-position --stat-period --statistics-period --rehello-offset
            --key --new-key --allow --crypto-threads --json --help --version"
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        return
    fi
    # A plain argument names the input.
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
}

complete -F _brolvane brolvane
