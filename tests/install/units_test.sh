#!/usr/bin/env bash
# The installed service units run the installed programs with the options of the example
# configuration they name, without a terminal, restarted on failure and hardened, and systemd's
# own verifier accepts them where it can run.
. "$(dirname "$0")/common.sh"

root=$scratch/root
install_into "$root" /usr
units=(brolvane@.service)
if [ "$receiver" = 1 ]; then units+=(brolvane-receive@.service); fi

# systemd-analyze verify needs the systemd tree of a real machine; a container may lack it.
verify=1
mkdir -p "$scratch/probe"
printf '[Service]\nExecStart=/bin/true\n' >"$scratch/probe/probe.service"
if ! probe=$(systemd-analyze verify "$scratch/probe/probe.service" 2>&1); then
    verify=0
    echo "systemd-analyze verify cannot run here ($probe); checking the units' keys only"
fi

mkdir -p "$scratch/verify"
for unit in "${units[@]}"; do
    file=$root/usr/lib/systemd/system/$unit
    [ -f "$file" ] || fail "$unit not installed"
    for line in Type=notify NotifyAccess=main StandardInput=null Restart=on-failure \
        NoNewPrivileges=yes PrivateTmp=yes WantedBy=multi-user.target; do
        grep -qx "$line" "$file" || fail "$unit lacks $line"
    done
    grep -Eqx 'ProtectSystem=(strict|full)' "$file" || fail "$unit does not protect the system"
    grep -Eqx 'CapabilityBoundingSet=(CAP_[A-Z_]+ ?)+' "$file" || fail "$unit keeps every capability"
    # Every line is a comment, a section or a key=value setting.
    bad=$(grep -Evn '^(#.*|\[(Unit|Service|Install)\]|[A-Za-z]+=.*|)$' "$file" || true)
    [ -z "$bad" ] || fail "$unit has malformed lines: $bad"

    exec_line=$(sed -n 's/^ExecStart=//p' "$file")
    program=${exec_line%% *}
    [ -x "$root$program" ] || fail "$unit runs $program, which is not installed"
    var=$(grep -o '\$[A-Z_]*' <<<"$exec_line" | tr -d '$')
    [ -n "$var" ] || fail "$unit takes no options from its configuration"
    env=$(sed -n 's/^EnvironmentFile=//p' "$file")
    conf=$root${env//%i/example}
    [ -f "$conf" ] || fail "$unit reads $env, but ${env//%i/example} is not installed"
    grep -q "^$var=" "$conf" || fail "${env//%i/example} does not set $var"
    [ "$(grep -c "^$var=" "$conf")" = 1 ] || fail "${env//%i/example} sets $var more than once"

    if [ "$verify" = 1 ]; then
        sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$file" >"$scratch/verify/$unit"
        out=$(MANPATH=$root/usr/share/man systemd-analyze verify \
            "$scratch/verify/${unit/@/@example}" 2>&1) ||
            fail "systemd-analyze verify $unit: $out"
        [ -z "$out" ] || fail "systemd-analyze verify $unit: $out"
    fi
done
grep -q -- '--daemon-mode --nokbd \$BROLVANE_OPTS$' "$root/usr/lib/systemd/system/brolvane@.service" ||
    fail "the sender's unit does not run daemon mode without keyboard"
if [ "$verify" = 1 ]; then echo "units checked and verified"; else echo "units checked"; fi
