#!/usr/bin/env bash
# Installs the build tree into a scratch prefix and links a C program
# against the installed library through its pkg-config file, three ways:
# shared, the static archive with the system's shared libraries, and
# wholly static. Each program must run.
# Environment (set by CTest): DZ_BINARY_DIR, DZ_CMAKE, CC, PKG_CONFIG, DZ_LIBDIR.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
: "${DZ_BINARY_DIR:?}" "${DZ_CMAKE:?}" "${CC:?}" "${DZ_LIBDIR:?}"
[ -n "${PKG_CONFIG:-}" ] || { echo "pkg-config is not installed"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/dz-install-test.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

prefix=$work/prefix
"$DZ_CMAKE" --install "$DZ_BINARY_DIR" --prefix "$prefix" >"$work/install.log" \
  || { cat "$work/install.log"; fail "cmake --install"; }
libdir=$prefix/$DZ_LIBDIR
# Only the scratch prefix's file may be found.
export PKG_CONFIG_LIBDIR=$libdir/pkgconfig PKG_CONFIG_PATH=
pc() { "$PKG_CONFIG" "$@" didizuvoldap; }

cflags=$(pc --cflags) || fail "pkg-config --cflags"
libs=$(pc --libs) || fail "pkg-config --libs"
static_libs=$(pc --static --libs) || fail "pkg-config --static --libs"
echo "cflags: $cflags"
echo "libs: $libs"
echo "static libs: $static_libs"
incdir=$(pc --variable=includedir)
[ "$(realpath -- "$incdir")" = "$(realpath -- "$prefix/include")" ] \
  || fail "includedir $incdir is not $prefix/include"
[ -f "$incdir/didizuvo/ldap.h" ] || fail "no didizuvo/ldap.h under $incdir"

needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

probe() { # name, then compiler arguments
  local name=$1 out
  shift
  # shellcheck disable=SC2086
  "$CC" -o "$work/$name" "$here/link_probe.c" "$@" >"$work/$name.log" 2>&1 \
    || { cat "$work/$name.log"; fail "$name: link failed"; }
  out=$("$work/$name") || fail "$name: the program failed: $out"
  echo "$name: $out"
}

# shellcheck disable=SC2086
probe shared $cflags $libs "-Wl,-rpath,$libdir"
needed "$work/shared" | grep -qx 'libdidizuvoldap.so.[0-9]*' || fail "shared: does not use libdidizuvoldap.so"

# The archive, with the C++ run-time and the rest from Libs.private. The
# linker would take the shared library of the same name, so the archive is
# named.
archive_libs=${static_libs/-ldidizuvoldap/-l:libdidizuvoldap.a}
# shellcheck disable=SC2086
probe archive $cflags $archive_libs
if needed "$work/archive" | grep -q didizuvoldap; then fail "archive: still uses the shared library"; fi

# Wholly static: every library of Libs.private must be there.
if [ -e "$("$CC" -print-file-name=libc.a)" ] && [ "$("$CC" -print-file-name=libc.a)" != libc.a ]; then
  # shellcheck disable=SC2086
  probe static -static $cflags $static_libs
  [ -z "$(needed "$work/static")" ] || fail "static: has shared dependencies"
else
  echo "static: no libc.a; the wholly static link is not tried"
fi
echo "PASS"
