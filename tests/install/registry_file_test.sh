#!/usr/bin/env bash
# Installs the build tree into a scratch prefix: the registry file written
# there names the prefix's toolkit directory and home, the installed
# kvo-auth finds the toolkit through it, and a second install keeps a file
# the administrator changed.
# Environment (set by CTest): DZ_BINARY_DIR, DZ_CMAKE, DZ_LIBDIR, DZ_SOURCE_DIR.
set -euo pipefail
: "${DZ_BINARY_DIR:?}" "${DZ_CMAKE:?}" "${DZ_LIBDIR:?}" "${DZ_SOURCE_DIR:?}"

work=$(mktemp -d "${TMPDIR:-/tmp}/dz-registry-test.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

prefix=$work/prefix
install() {
  "$DZ_CMAKE" --install "$DZ_BINARY_DIR" --prefix "$prefix" >"$work/install.log" \
    || { cat "$work/install.log"; fail "cmake --install"; }
}
install
reg=$prefix/etc/didizuvo/registry.reg
[ -f "$reg" ] || fail "no $reg"
grep -qxF '"LibPath"="'"$prefix/$DZ_LIBDIR"'"' "$reg" || { cat "$reg"; fail "LibPath is not $prefix/$DZ_LIBDIR"; }
grep -qxF '"LDAPHome"="'"$prefix"'"' "$reg" || { cat "$reg"; fail "LDAPHome is not $prefix"; }

cat >"$work/ssl.ini" <<INI
LDAP_HOST=ldaps://127.0.0.1:1
ENABLE_SSL=true
USER_OBJECTCLASS=inetOrgPerson
USERID_ATTRIBUTE=uid
AUTHID_ATTRIBUTE=kvoAuthID
INI
out=$(env -u DIDIZUVO_ALTHOME -u ZEKIT_CLIENT_VERSION -u ZEKIT_LOCAL_INSTALL_MODE \
        DIDIZUVO_REGISTRY="$reg" PATH=/usr/bin:/bin \
        "$prefix/bin/kvo-auth" check-config "$work/ssl.ini" 2>/dev/null) || fail "check-config: $out"
grep -q '^SSL toolkit: version 8, loads (LibPath '"$prefix/$DZ_LIBDIR"' in ' <<<"$out" \
  || fail "the installed toolkit was not found: $out"
grep -qF "key database: $prefix/etc/ldapkey.kdb (the default, home from LDAPHome in $reg)" <<<"$out" \
  || fail "the default key database is not under the home: $out"

echo '; changed by hand' >>"$reg"
install
grep -q 'changed by hand' "$reg" || fail "a second install replaced the changed $reg"
echo PASS
