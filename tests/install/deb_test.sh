#!/usr/bin/env bash
# Makes the Debian package with CPack, unpacks it into a scratch root with
# dpkg -x and uses it from there: its control fields, the files it must
# hold, kvo-auth --help, and the packed module loaded by the packed
# harness.
# Environment (set by CTest): DZ_BINARY_DIR, DZ_SOURCE_DIR, DZ_CPACK, DZ_LIBDIR, DZ_MANDIR.
set -euo pipefail
: "${DZ_BINARY_DIR:?}" "${DZ_SOURCE_DIR:?}" "${DZ_CPACK:?}" "${DZ_LIBDIR:?}" "${DZ_MANDIR:?}"
for tool in dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (dpkg-dev)"; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/dz-deb-test.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$DZ_BINARY_DIR" && "$DZ_CPACK" -G DEB -B "$work/pkg") >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack -G DEB"; }
debs=("$work"/pkg/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}
echo "package: $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = didizuvo-ldap ] || fail "Package is '$(field Package)'"
depends=$(field Depends)
echo "Depends: $depends"
for dep in libc6 libstdc++6 libgcc-s1; do
  [[ ", $depends," == *", $dep "* || ", $depends," == *", $dep,"* ]] || fail "Depends lacks $dep"
done

root=$work/root
dpkg -x "$deb" "$root"
usr=$root/usr
module=$usr/$DZ_LIBDIR/didizuvo/DIDIZUVOauthclient64.so
for f in bin/kvo-auth bin/dz-search "$DZ_LIBDIR/libdidizuvoldap.a" \
         "$DZ_LIBDIR/pkgconfig/didizuvoldap.pc" include/didizuvo/ldap.h \
         include/didizuvo/kvo_auth_plugin.h "$DZ_MANDIR/man1/kvo-auth.1" \
         "$DZ_MANDIR/man1/dz-search.1" "$DZ_MANDIR/man3/didizuvoldap.3" \
         "$DZ_MANDIR/man5/DIDIZUVOSecurity.ini.5"; do
  [ -e "$usr/$f" ] || fail "the package lacks /usr/$f"
done
[ -f "$module" ] || fail "the package lacks the module $module"
ls "$usr/$DZ_LIBDIR"/libdidizuvoldap.so.* >/dev/null 2>&1 || fail "the package lacks libdidizuvoldap.so"

out=$("$usr/bin/kvo-auth" --help) || fail "kvo-auth --help failed"
grep -q '^Usage: kvo-auth COMMAND' <<<"$out" || fail "kvo-auth --help printed: $out"
echo "kvo-auth --help: ok"

# dz-keydb runs from the package with the toolkit library beside the LDAP library.
[ -f "$usr/$DZ_LIBDIR/libzek8cms_64.so" ] || fail "the package lacks libzek8cms_64.so"
out=$("$usr/bin/dz-keydb" --help) || fail "dz-keydb --help failed"
grep -q '^usage: dz-keydb create' <<<"$out" || fail "dz-keydb --help printed: $out"
echo "dz-keydb --help: ok"

# The packed harness reads a configuration with the plug-in's reader...
out=$("$usr/bin/kvo-auth" check-config "$DZ_SOURCE_DIR/samples/DIDIZUVOSecurity.ini") \
  || fail "check-config of the sample failed: $out"
grep -q '^USERID_ATTRIBUTE=' <<<"$out" || fail "check-config printed: $out"
# ...and loads the packed module: with no configuration file the plug-in
# itself answers -19 (exit 19); a module that did not load would give 69.
status=0
KVOLDAPSecurityConfig=$work/no-such.ini "$usr/bin/kvo-auth" whoami --module "$module" \
  >"$work/whoami.out" 2>&1 || status=$?
[ "$status" -eq 19 ] || { cat "$work/whoami.out"; fail "whoami with the packed module exited $status, not 19"; }
echo "packed module: loads and reads its configuration"
echo "PASS"
