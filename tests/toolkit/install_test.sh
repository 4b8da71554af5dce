#!/usr/bin/env bash
# Installs the build into a scratch prefix and loads the toolkit from there:
# the four libraries beside the LDAP library, each with RUNPATH $ORIGIN.
set -euo pipefail
: "${DZ_BINARY_DIR:?}" "${DZ_CMAKE:?}" "${DZ_LIBDIR:?}" "${DZ_LOAD_TEST:?}"
prefix=$(mktemp -d)
trap 'rm -rf -- "$prefix"' EXIT
"$DZ_CMAKE" --install "$DZ_BINARY_DIR" --prefix "$prefix" >/dev/null
lib=$prefix/$DZ_LIBDIR
ls "$lib"/libdidizuvoldap.so >/dev/null
for n in sys cms ssl oczs; do
  f=$lib/libzek8${n}_64.so
  [ -f "$f" ] || { echo "missing $f" >&2; exit 1; }
  readelf -d "$f" | grep -q 'RUNPATH.*\[\$ORIGIN\]' || { echo "no RUNPATH \$ORIGIN in $f" >&2; readelf -d "$f" >&2; exit 1; }
done
# The build tree is out of reach: the installed copies must find each other.
DZ_TOOLKIT_DIR=$lib DZ_BINARY_DIR=/nonexistent "$DZ_LOAD_TEST"
