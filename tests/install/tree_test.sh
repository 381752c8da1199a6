#!/usr/bin/env bash
# cmake --install into a DESTDIR holds exactly the expected files, a plug-in builds from the
# installed header and example alone, and another prefix moves the units' paths with it.
. "$(dirname "$0")/common.sh"

root=$scratch/usr-root
install_into "$root" /usr
diff -u <(expected_files) <(list_files "$root") || fail "installed files differ from the list"
for program in brolvane brolvane-receive; do
    if [ -e "$root/usr/bin/$program" ]; then
        [ -x "$root/usr/bin/$program" ] || fail "$program is not executable"
    fi
done
nonexec=$(cd "$root" && find . -type f ! -path './usr/bin/*' -perm /111)
[ -z "$nonexec" ] || fail "executable data files: $nonexec"

g++ -std=c++20 -shared -fPIC -I"$root/usr/include/brolvane" -o "$scratch/pps_governor.so" \
    "$root/usr/share/doc/brolvane/examples/governor/pps_governor.cpp" ||
    fail "the example plug-in does not build against the installed header"
nm -D --defined-only "$scratch/pps_governor.so" | grep -qw governor ||
    fail "the example plug-in exports no symbol governor"

opt=$scratch/opt-root
install_into "$opt" /opt/brolvane
unit=$opt/opt/brolvane/lib/systemd/system/brolvane@.service
grep -qx 'ExecStart=/opt/brolvane/bin/brolvane --daemon-mode --nokbd $BROLVANE_OPTS' "$unit" ||
    fail "unit under /opt does not run /opt/brolvane/bin/brolvane"
grep -qx 'EnvironmentFile=/etc/opt/brolvane/brolvane/%i.conf' "$unit" ||
    fail "unit under /opt does not read /etc/opt/brolvane/brolvane"
[ -f "$opt/etc/opt/brolvane/brolvane/example.conf" ] || fail "no example.conf in /etc/opt/brolvane"
[ -x "$opt/opt/brolvane/bin/brolvane" ] || fail "no program in /opt/brolvane/bin"
echo "installed tree as expected"
