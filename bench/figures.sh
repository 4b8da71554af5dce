#!/bin/sh
# The figures of the performance targets, ours against OpenLDAP's libldap
# in the same run: runs lber_bench, engine_bench (bulk searches and the
# library's check flow) and plugin_bench (the module's check flow) of an
# existing build, each with its repetitions interleaved and warmed up,
# then prints one table: figure, ours, libldap, ratio, target, met.
# Builds nothing; the benchmarks start their own slapd on loopback and
# stop it. Each program's own summary (medians with min-max and CV) and its
# full output are kept in the output directory.
#
#   bench/figures.sh [build-dir [out-dir]]
#
# REPS (default 5) sets the repetitions of engine_bench and plugin_bench;
# lber_bench makes 9. KERNEL_RATIO_TODAY (default 0.77, kernel CPU per
# check against libldap's as first measured, by an earlier method) is the bound
# for the kernel's share. CALLGRIND=1 adds the user-space instructions per
# check of both check flows, counted by callgrind over one 1-thread run
# each (about two minutes more): getrusage splits user from kernel time by
# sampling, and over a few thousand checks that split is noisy.
set -eu
build=${1:-build/release}
out=${2:-/tmp/dz-figures}
reps=${REPS:-5}
kernel_today=${KERNEL_RATIO_TODAY:-0.77}
lber_bench=$build/bench/lber/lber_bench
engine_bench=$build/bench/engine/engine_bench
plugin_bench=$build/bench/plugin/plugin_bench
for p in "$lber_bench" "$engine_bench" "$plugin_bench"; do
  if [ ! -x "$p" ]; then
    echo "figures.sh: $p not built (configure with Google Benchmark and libldap-dev, then build)" >&2
    exit 1
  fi
done
mkdir -p "$out"
figures=$out/figures.tsv
: >"$figures"
export DZ_BENCH_FIGURES="$figures"
start=$(date +%s)

# run NAME PROGRAM ARGS...: the program's output in $out/NAME.log, its
# summary on the terminal.
run() {
  name=$1
  shift
  echo "== $name: $*" >&2
  t0=$(date +%s)
  if ! "$@" >"$out/$name.log" 2>&1; then
    echo "figures.sh: $name failed; its output: $out/$name.log" >&2
    tail -20 "$out/$name.log" >&2
    exit 1
  fi
  sed -n '/: summary/,$p' "$out/$name.log"
  echo "($name: $(($(date +%s) - t0)) s)"
}

run lber "$lber_bench" --benchmark_filter='DecodeEntry|EncodeSearch'
run engine "$engine_bench" --benchmark_filter='BulkSearch|AuthenticationCycle' \
  --benchmark_repetitions="$reps"
run plugin "$plugin_bench" --benchmark_filter='BM_Check_(Plugin|OpenLDAP)/' \
  --benchmark_repetitions="$reps"

# instructions NAME TOGGLE UNIT-FUNCTION DIVISOR PROGRAM ARGS...: callgrind
# collecting only inside TOGGLE; prints the instructions per unit, a unit
# being DIVISOR calls of UNIT-FUNCTION.
instructions() {
  name=$1 toggle=$2 unit=$3 divisor=$4
  shift 4
  valgrind --tool=callgrind --callgrind-out-file="$out/cg.$name.out" --toggle-collect="$toggle" "$@" \
    >"$out/cg.$name.log" 2>&1 || { echo "figures.sh: callgrind $name failed: $out/cg.$name.log" >&2; exit 1; }
  total=$(sed -n 's/^summary: *//p' "$out/cg.$name.out")
  calls=$(callgrind_annotate "$out/cg.$name.out" 2>/dev/null |
    sed -n "s/.*=> [^ ]*:$unit (\([0-9,]*\)x).*/\1/p" | tr -d , | awk '{ n += $1 } END { print n + 0 }')
  awk -v t="$total" -v c="$calls" -v d="$divisor" 'BEGIN { if (c > 0) printf "%.0f\n", t * d / c; else print 0 }'
}

if [ "${CALLGRIND:-0}" = 1 ]; then
  echo "== callgrind: user-space instructions per check, 1 thread" >&2
  t0=$(date +%s)
  lo=$(instructions library '*ours_authenticate*' ldap_init 2 "$engine_bench" \
    --benchmark_filter='AuthenticationCycle/ours/.*threads:1$' --benchmark_repetitions=1)
  lr=$(instructions library-libldap '*ref_authenticate*' ldap_initialize 2 "$engine_bench" \
    --benchmark_filter='AuthenticationCycle/openldap/.*threads:1$' --benchmark_repetitions=1)
  mo=$(instructions module '*LambdaBenchmark*Run*' kvoldapCheckPassword 1 "$plugin_bench" \
    --benchmark_filter='BM_Check_Plugin/.*threads:1$' --benchmark_repetitions=1)
  mr=$(instructions module-libldap '*LambdaBenchmark*Run*' ldap_initialize 2 "$plugin_bench" \
    --benchmark_filter='BM_Check_OpenLDAP/.*threads:1$' --benchmark_repetitions=1)
  for row in "library.t1.instr $lo $lr" "module.t1.instr $mo $mr"; do
    set -- $row
    awk -v k="$1" -v o="$2" -v r="$3" 'BEGIN {
      printf "%s\t%s\t%s\t%.4f\t1\tinstr\tuser instructions/check (callgrind)\n", k, o, r, (r > 0 ? o / r : 0) }' >>"$figures"
  done
  echo "(callgrind: $(($(date +%s) - t0)) s)"
fi

echo
echo "Targets, ours / libldap in the same run (medians of the repetitions; $out/*.log has the spreads)"
awk -F '\t' -v kernel_today="$kernel_today" '
  { ours[$1] = $2; ref[$1] = $3; ratio[$1] = $4; unit[$1] = $6; label[$1] = $7; n[$1] = $5 }
  function value(x, u) {
    if (u == "/s") return sprintf("%.0f checks/s", x)
    if (u == "instr") return sprintf("%.0f", x)
    if (x >= 100) return sprintf("%.0f %s", x, u)
    if (x >= 10) return sprintf("%.1f %s", x, u)
    return sprintf("%.2f %s", x, u)
  }
  # row KEY LABEL OP BOUND: OP is "<=" or ">=", or "" for a figure shown
  # without a target.
  function row(key, text, op, bound,   met, target) {
    if (!(key in ours)) { printf "%-44s %s\n", text, "missing"; missing++; return }
    target = op == "" ? "-" : (op == "<=" ? "<= " : ">= ") bound
    met = op == "" ? "" : ((op == "<=" ? ratio[key] + 0 <= bound + 0 : ratio[key] + 0 >= bound + 0) ? "met" : "not met")
    if (met == "not met") unmet++
    printf "%-44s %-16s %-16s %6.2f  %-7s %s\n", text, value(ours[key], unit[key]), value(ref[key], unit[key]),
           ratio[key], target, met
  }
  END {
    printf "%-44s %-16s %-16s %6s  %-7s %s\n", "figure", "ours", "libldap", "ratio", "target", "met"
    row("bulk5000.cpu", "bulk search 5,000: client CPU", "", "")
    row("bulk20000.cpu", "bulk search 20,000: client CPU", "<=", "0.60")
    row("bulk80000.cpu", "bulk search 80,000: client CPU", "<=", "0.60")
    row("bulk5000.peak", "bulk search 5,000: heap at peak", "", "")
    row("bulk20000.peak", "bulk search 20,000: heap at peak", "<=", "1.00")
    row("bulk80000.peak", "bulk search 80,000: heap at peak", "<=", "1.00")
    if (("bulk5000.peak" in ours) && ("bulk80000.peak" in ours)) {
      go = (ours["bulk80000.peak"] - ours["bulk5000.peak"]) * 1048576 / 75000
      gr = (ref["bulk80000.peak"] - ref["bulk5000.peak"]) * 1048576 / 75000
      printf "%-44s %-16s %-16s %6.2f  %-7s\n", "peak growth per entry, 5,000 to 80,000",
             sprintf("%.0f B", go), sprintf("%.0f B", gr), (gr > 0 ? go / gr : 0), "-"
    }
    row("library.t1.user", "library check flow: user CPU/check", "<=", "0.50")
    if ("library.t1.instr" in ours) row("library.t1.instr", "library check flow: user instructions/check", "<=", "0.50")
    row("library.t1.sys", "library check flow: kernel CPU/check", "<=", kernel_today)
    row("library.t1.rate", "library check flow: checks/s, 1 thread", "", "")
    row("library.t8.rate", "library check flow: checks/s, 8 threads", ">=", "1.30")
    row("module.t1.user", "module check flow: user CPU/check", "<=", "0.50")
    if ("module.t1.instr" in ours) row("module.t1.instr", "module check flow: user instructions/check", "<=", "0.50")
    row("module.t1.sys", "module check flow: kernel CPU/check", "<=", kernel_today)
    row("module.t1.rate", "module check flow: checks/s, 1 thread", "", "")
    row("module.t8.rate", "module check flow: checks/s, 8 threads", ">=", "1.30")
    row("ber.decode", "BER decode of an entry (against liblber)", "<=", "0.60")
    printf "\nCPU: user + kernel of the client process (getrusage), per operation; heap: mallinfo2 uordblks +\n"
    printf "hblkhd just before ldap_msgfree of the whole result, less the same before the search; check flows\n"
    printf "per check at 1 thread; kernel bound = %s, the ratio first measured.\n", kernel_today
    printf "%d target(s) not met, %d figure(s) missing\n", unmet, missing
  }' "$figures"
echo "whole run: $(($(date +%s) - start)) s"
