#!/usr/bin/env bash
# Every option the tools' own help texts name is described in their
# manual pages, so the pages cannot fall behind the programs.
# Arguments: kvo-auth, its page, dz-search, its page.
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 KVO_AUTH KVO_AUTH_PAGE DZ_SEARCH DZ_SEARCH_PAGE"; exit 2; }
kvo_auth=$1 kvo_page=$2 dz_search=$3 dz_page=$4
command -v mandoc >/dev/null || { echo "FAIL: mandoc is not installed"; exit 1; }
rendered() { mandoc -T ascii "$1" | sed 's/.\x08//g'; }
status=0
check() { # page text, tool, option...
  local text=$1 tool=$2 opt
  shift 2
  for opt in "$@"; do
    if grep -qwF -- "$opt" <<<"$text"; then echo "ok: $tool $opt"
    else echo "FAIL: $tool names $opt, its manual page does not"; status=1; fi
  done
}

# The help texts, whatever the exit status (a usage error prints them too).
help() { "$@" 2>&1 || true; }

kvo_text=$(rendered "$kvo_page")
kvo_help=$(help "$kvo_auth" --help)
for cmd in whoami check-password check-config; do
  grep -qF -- "$cmd" <<<"$kvo_text" || { echo "FAIL: kvo-auth.1 lacks the command $cmd"; status=1; }
  kvo_help+=$'\n'$(help "$kvo_auth" "$cmd" --help)
done
mapfile -t kvo_opts < <(grep -oE -- '--[a-z][a-z-]+' <<<"$kvo_help" | sort -u)
((${#kvo_opts[@]})) || { echo "FAIL: no options found in kvo-auth's help"; exit 1; }
check "$kvo_text" kvo-auth "${kvo_opts[@]}"

dz_text=$(rendered "$dz_page")
dz_help=$(help "$dz_search" --help)
# Option lines of the usage: "  -H hosts ...", and the -o extensions.
mapfile -t dz_opts < <({ grep -oE -- '^ +-[A-Za-z?]+' <<<"$dz_help" | tr -d ' '
                         grep -oE -- '-o [a-z-]+=' <<<"$dz_help" | sed 's/^-o //; s/=$//'; } | sort -u)
((${#dz_opts[@]})) || { echo "FAIL: no options found in dz-search's usage"; exit 1; }
check "$dz_text" dz-search "${dz_opts[@]}"
exit $status
