#!/usr/bin/env bash
# The main job: installs what the build needs, builds the whole tree into
# build/release and shows the plug-in's configuration reader at work through
# the host harness, on the sample configuration file.
set -euo pipefail
umask 077

top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"

echo "== build (build/release)"
"$top/scripts/build.sh" "$top/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo

harness=$top/build/release/src/tools/kvo-auth/kvo-auth
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The sample holds a password, so the copy is readable by its owner only.
install -m 600 "$top/samples/DIDIZUVOSecurity.ini" "$work/DIDIZUVOSecurity.ini"

echo "== kvo-auth check-config (sample configuration)"
"$harness" check-config "$work/DIDIZUVOSecurity.ini"

echo "== kvo-auth check-config (a faulty line, to show the reader's message)"
printf 'LDAP_HOST = localhost:3389\nDEBUG = maybe\n' >"$work/faulty.ini"
status=0
"$harness" check-config "$work/faulty.ini" || status=$?
echo "(exit status $status: configuration error)"
