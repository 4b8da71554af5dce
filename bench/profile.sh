#!/bin/sh
# Profiles of one password check and of one bulk search, ours beside
# libldap's, from the benchmark programs of a RelWithDebInfo build:
#   callgrind over the check loop of plugin_bench (the plug-in module and
#   the same flow written with libldap) and over engine_bench's
#   authentication cycle (our library and libldap called directly);
#   massif over engine_bench's two warm-up bulk searches (20,000 entries).
# The benchmarks start their own slapd on loopback and stop it; every run
# is bounded by the benchmark's own minimum time.
#
#   bench/profile.sh [build-dir [out-dir]]
set -eu
build=${1:-build/release}
out=${2:-/tmp/dz-profile}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
plugin_bench=$build/bench/plugin/plugin_bench
engine_bench=$build/bench/engine/engine_bench

# callgrind NAME TOGGLE PROGRAM ARGS...: collects only inside TOGGLE.
callgrind() {
  name=$1 toggle=$2
  shift 2
  valgrind --tool=callgrind --callgrind-out-file="$out/cg.$name.out" \
    --toggle-collect="$toggle" "$@" >"$out/cg.$name.log" 2>&1
}

# calls OUT FUNCTION: how many times FUNCTION was called in the profile,
# summed over its call sites.
calls() {
  callgrind_annotate "$1" 2>/dev/null |
    sed -n "s/.*=> [^ ]*:$2 (\([0-9,]*\)x).*/\1/p" | tr -d , | awk '{ n += $1 } END { print n + 0 }'
}

# The benchmark loop is what is collected: set-up, TLS and the warm-up
# checks are left out.
callgrind plugin '*LambdaBenchmark*Run*' "$plugin_bench" --benchmark_filter='BM_Check_Plugin/.*threads:1$' --benchmark_repetitions=1
callgrind plugin-libldap '*LambdaBenchmark*Run*' "$plugin_bench" --benchmark_filter='BM_Check_OpenLDAP/.*threads:1$' --benchmark_repetitions=1
callgrind library '*ours_authenticate*' "$engine_bench" --benchmark_filter='AuthenticationCycle/ours/.*threads:1$' --benchmark_repetitions=1
callgrind library-libldap '*ref_authenticate*' "$engine_bench" --benchmark_filter='AuthenticationCycle/openldap/.*threads:1$' --benchmark_repetitions=1

# Units: a check is one kvoldapCheckPassword call, or two libldap sessions.
n=$(calls "$out/cg.plugin.out" kvoldapCheckPassword)
echo "== plug-in module, per check ($n checks)"
python3 "$here/profile_buckets.py" "$out/cg.plugin.out" "$n"
n=$(( $(calls "$out/cg.plugin-libldap.out" ldap_initialize) / 2 ))
echo "== the same flow with libldap, per check ($n checks)"
python3 "$here/profile_buckets.py" "$out/cg.plugin-libldap.out" "$n"
n=$(( $(calls "$out/cg.library.out" ldap_init) / 2 ))
echo "== our library, per authentication cycle ($n cycles)"
python3 "$here/profile_buckets.py" "$out/cg.library.out" "$n"
n=$(( $(calls "$out/cg.library-libldap.out" ldap_initialize) / 2 ))
echo "== libldap, per authentication cycle ($n cycles)"
python3 "$here/profile_buckets.py" "$out/cg.library-libldap.out" "$n"

# No benchmark matches: only the two warm-up searches run, ours first.
valgrind --tool=massif --massif-out-file="$out/massif.out" --detailed-freq=1 \
  --max-snapshots=400 --threshold=0.5 "$engine_bench" --benchmark_filter='^none$' \
  >"$out/massif.log" 2>&1
echo "== bulk search of 20,000 entries: the peaks, ours then libldap's"
python3 "$here/profile_massif.py" "$out/massif.out" 4
