#!/usr/bin/env bash
# The bash completions parse, register themselves, complete option names, paths after the
# options that take a file and interface names after --interface.
. "$(dirname "$0")/common.sh"

# complete_line SCRIPT WORD...: what the completion offers for the last word, one per line.
complete_line() {
    local script=$1
    shift
    bash --norc --noprofile -c '
        source "$1"; shift
        COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
        spec=$(complete -p "$1") || exit 3
        fn=${spec#*-F }; fn=${fn%% *}
        "$fn" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}"' complete_line "$script" "$@" | LC_ALL=C sort -u
}

mkdir -p "$scratch/images"
touch "$scratch/images/lab.img" "$scratch/images/lab.iso" "$scratch/other"
interfaces=$(ls /sys/class/net | LC_ALL=C sort -u)

for program in brolvane brolvane-receive; do
    script=$src/dist/completion/$program.bash
    bash -n "$script" || fail "$script does not parse"
    spec=$(bash --norc --noprofile -c 'source "$1"; complete -p "$2"' x "$script" "$program") ||
        fail "$script registers no completion for $program"
    [[ $spec == "complete -F "* ]] || fail "unexpected registration: $spec"

    got=$(complete_line "$script" "$program" --fi)
    [ "$got" = --file ] || fail "$program --fi completes to '$got', not --file"

    want=$(printf '%s\n' "$scratch/images/lab.img" "$scratch/images/lab.iso")
    got=$(complete_line "$script" "$program" --file "$scratch/images/lab.i")
    [ "$got" = "$want" ] || fail "$program --file completes paths to '$got'"
    got=$(complete_line "$script" "$program" --file = "$scratch/images/lab.i")
    [ "$got" = "$want" ] || fail "$program --file= completes paths to '$got'"
    got=$(complete_line "$script" "$program" --log "$scratch/oth")
    [ "$got" = "$scratch/other" ] || fail "$program --log completes paths to '$got'"

    got=$(complete_line "$script" "$program" --interface "")
    [ "$got" = "$interfaces" ] || fail "$program --interface offers '$got', not '$interfaces'"
    got=$(complete_line "$script" "$program" --interface l)
    grep -qx lo <<<"$got" || fail "$program --interface l does not offer lo: '$got'"
done

got=$(complete_line "$src/dist/completion/brolvane.bash" brolvane --ttl "")
[ -z "$got" ] || fail "brolvane --ttl offers '$got' for a number"
echo "completions work"
