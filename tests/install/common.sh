# Shared by the install checks. Arguments of every check: the build directory, the source
# directory, and 1 when brolvane-receive is built (0 otherwise).
set -euo pipefail
build=$1
src=$2
receiver=$3
scratch=$(mktemp -d /tmp/brolvane-install.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The files a /usr installation holds, relative to its root, sorted.
expected_files() {
    {
        cat "$src/tests/install/files.txt"
        if [ "$receiver" = 1 ]; then cat "$src/tests/install/files-receiver.txt"; fi
    } | sed '/^#/d;/^$/d' | LC_ALL=C sort
}

# Every file and link below a root, relative to it, sorted.
list_files() {
    (cd "$1" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
}

# install_into ROOT PREFIX: `cmake --install` of the build into ROOT through DESTDIR.
install_into() {
    DESTDIR=$1 cmake --install "$build" --prefix "$2" >"$scratch/install.log" 2>&1 ||
        { cat "$scratch/install.log" >&2; fail "cmake --install into $1 with prefix $2"; }
}
