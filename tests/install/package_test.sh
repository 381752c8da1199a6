#!/usr/bin/env bash
# The Debian package that CPack builds: its control fields (version as the program prints it,
# dependencies computed from the binaries, conffiles) and, unpacked into a scratch root, exactly
# the expected files, with a program that runs.
. "$(dirname "$0")/common.sh"

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB"; }
debs=("$scratch"/pkg/*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}
field() { dpkg-deb -f "$deb" "$1"; }

[ "$(field Package)" = brolvane ] || fail "Package: $(field Package)"
# The version the program prints in its licence notice ("Brolvane 0.3.0 - ...").
version=$(unshare -n "$build/brolvane" --license 2>&1 | sed -n '1s/^Brolvane \([^ ]*\) .*/\1/p')
[ -n "$version" ] || fail "no version in brolvane --license"
[ "$(field Version)" = "$version" ] || fail "Version $(field Version), program says $version"
if [ "$receiver" = 1 ]; then
    rversion=$(unshare -n "$build/brolvane-receive" --version | sed -n '1s/^brolvane-receive \([^ ]*\)$/\1/p')
    [ "$rversion" = "$version" ] || fail "brolvane-receive --version says '$rversion', not $version"
fi
[ "$(basename "$deb")" = "brolvane_${version}_$(dpkg --print-architecture).deb" ] ||
    fail "package file name $(basename "$deb")"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
[ -n "$(field Description)" ] || fail "no Description"
[ "$(field Recommends)" = bash-completion ] || fail "Recommends: $(field Recommends)"
field Depends | grep -Eq '(^|, )libc6 \(>= [0-9.]+\)' || fail "Depends: $(field Depends)"

dpkg-deb --ctrl-tarfile "$deb" | tar -x -C "$scratch" ./conffiles ||
    fail "the package has no conffiles"
diff -u <(expected_files | sed -n 's|^etc/|/etc/|p') <(LC_ALL=C sort "$scratch/conffiles") ||
    fail "conffiles differ from the files under /etc"

dpkg -x "$deb" "$scratch/root"
diff -u <(expected_files) <(list_files "$scratch/root") || fail "packaged files differ from the list"
unshare -n "$scratch/root/usr/bin/brolvane" --license 2>/dev/null ||
    fail "the packaged brolvane does not run"
echo "package $(basename "$deb") as expected"
