#!/usr/bin/env bash
# The main job: installs what the product and the demo need, builds the
# product (library, module, SSL toolkit, kvo-auth, dz-search, dz-keydb; no
# tests, no benchmarks) into build/release, starts a throwaway slapd on
# loopback ports with sample users (one of them the user who runs this
# script) and a throwaway CA, makes a key database that trusts that CA,
# writes a matching DIDIZUVOSecurity.ini and shows the plug-in at work over
# LDAPS through the host harness: the negotiated protocol and cipher, who
# am I, and a password check with the right and a wrong password. The
# server is stopped on every way out.
#
#   scripts/run-demo.sh [--plain] [--no-deps] [--no-build] [--build-dir DIR] [--jobs N]
#
# --plain: plain LDAP instead of LDAPS (no certificates, no key database).
set -euo pipefail
umask 077

top=$(cd "$(dirname "$0")/.." && pwd)
deps=1 build=1 tls=1 bdir=$top/build/release jobs=()
while [ $# -gt 0 ]; do
  case $1 in
    --plain) tls=0 ;;
    --no-deps) deps=0 ;;
    --no-build) build=0 ;;
    --build-dir) [ $# -ge 2 ] || { echo "run-demo: --build-dir needs a directory" >&2; exit 64; }
                 bdir=$2; shift ;;
    -j | --jobs) [ $# -ge 2 ] || { echo "run-demo: $1 needs a number" >&2; exit 64; }
                 jobs=(--jobs "$2"); shift ;;
    -h | --help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run-demo: unknown option $1" >&2; exit 64 ;;
  esac
  shift
done

if ((deps)); then "$top/scripts/install-deps.sh" --product; fi
if ((build)); then
  echo "== build ($bdir)"
  # Only the product: the tests and benchmarks need packages the demo does
  # not install, and take minutes to build. (scripts/run-tests.sh turns
  # them on again in the same build directory.)
  "$top/scripts/build.sh" "${jobs[@]}" "$bdir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDZ_BUILD_TESTS=OFF -DDZ_BUILD_BENCHMARKS=OFF -DDZ_BUILD_FUZZERS=OFF \
    -- didizuvo_ldap didizuvo_ldap_static DIDIZUVOauthclient64 kvo-auth dz-search dz-keydb \
       zek8ssl zek8sys zek8cms zek8oczs
fi
harness=$bdir/src/tools/kvo-auth/kvo-auth
search=$bdir/src/tools/search/dz-search
keydb_tool=$bdir/src/tools/keydb/dz-keydb
for tool in "$harness" "$search" "$keydb_tool"; do
  [ -x "$tool" ] || { echo "run-demo: $tool is missing; build first" >&2; exit 1; }
done
if ((tls)) && [ ! -e "$bdir/toolkit/libzek8ssl_64.so" ]; then
  echo "run-demo: the SSL toolkit is missing in $bdir/toolkit; build first" >&2; exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/dz-demo.XXXXXX")
DIR=""
cleanup() {
  trap '' INT TERM HUP  # a second signal must not cut the clean-up short
  if [ -n "$DIR" ]; then "$top/scripts/slapd-demo.sh" stop "$DIR" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

echo "== throwaway directory server"
# --watch: should this script be killed outright, the server follows it.
tls_opt=(--tls)
((tls)) || tls_opt=(--plain)
timeout 120 "$top/scripts/slapd-demo.sh" start "${tls_opt[@]}" --authid DEMOUSER --watch $$ >"$work/demo.env"
# shellcheck disable=SC1091
. "$work/demo.env"
if ((tls)); then
  echo "slapd on $LDAPS_URI and $LDAP_URI (data in $DIR), demo user '$DEMO_UID' = $DEMO_DN"
else
  echo "slapd on $LDAP_URI (data in $DIR), demo user '$DEMO_UID' = $DEMO_DN"
fi

if ((tls)); then
  # The library finds the toolkit through LibPath in the registry file; an
  # installed tree has one (docs/install.md), the build tree gets this one.
  export DIDIZUVO_REGISTRY=$work/registry.reg
  printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\ZEK8\\CurrentVersion]\n"LibPath"="%s"\n' \
    "$bdir/toolkit" >"$DIDIZUVO_REGISTRY"
  unset ZEKIT_CLIENT_VERSION ZEKIT_LOCAL_INSTALL_MODE DIDIZUVO_ALTHOME
  echo
  echo "== key database: trusts the throwaway CA; its password is in the stash file"
  keydb=$work/ldapkey.p12
  head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' >"$work/keydb.pw"
  "$keydb_tool" create "$keydb" --ca "$CA_CERT" --password-file "$work/keydb.pw" --stash
  rm -f "$work/keydb.pw"
  "$keydb_tool" list "$keydb" --from-stash
fi

# The search identity's password goes into the file only, never onto a
# command line; the file is readable by its owner alone.
config=$work/DIDIZUVOSecurity.ini
{
  echo "; written by run-demo.sh for the throwaway server"
  if ((tls)); then
    echo "LDAP_HOST = $LDAPS_URI"
    echo "ENABLE_SSL = true"
    echo "SSL_KEYFILE = $keydb"
    echo "; no SSL_PW: the stash file beside the key database holds it"
  else
    echo "LDAP_HOST = $HOST:$PORT"
  fi
  echo "USER_BASEDN = $PEOPLE_BASE"
  echo "USER_OBJECTCLASS = inetOrgPerson"
  echo "USERID_ATTRIBUTE = uid"
  echo "AUTHID_ATTRIBUTE = kvoAuthID"
  echo "SEARCH_DN = $SEARCH_DN"
  printf 'SEARCH_PW = %s\n' "$(<"$SEARCH_PW_FILE")"
  echo "DEBUG = true"
} >"$config"
export KVOLDAPSecurityConfig=$config
unset KVOPATH

run() { # title, then the command; shows its exit status and goes on
  local status=0
  echo
  echo "== $1"
  shift
  "$@" 2>&1 || status=$?
  echo "(exit status $status)"
}

run "kvo-auth check-config" "$harness" check-config
if ((tls)); then
  run "dz-search -v -H $LDAPS_URI -K ... (the negotiated protocol and cipher)" \
    "$search" -v -LLL -H "$LDAPS_URI" -K "$keydb" -D "$SEARCH_DN" -y "$SEARCH_PW_FILE" \
    -b "$DEMO_DN" -s base "(objectClass=*)" kvoAuthID
fi
run "kvo-auth whoami (the AuthID of '$DEMO_UID')" "$harness" whoami
run "kvo-auth check-password --flags 4 $DEMO_UID (right password)" \
  "$harness" check-password --password-stdin --flags 4 "$DEMO_UID" <"$DEMO_PW_FILE"
run "kvo-auth check-password $DEMO_UID (wrong password)" \
  "$harness" check-password --password-stdin "$DEMO_UID" < <(echo "not-the-password")
run "kvo-auth check-password nobody (no such user)" \
  "$harness" check-password --password-stdin nobody < <(echo "whatever")

echo
echo "== stopping the server"
