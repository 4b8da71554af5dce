#!/usr/bin/env bash
# The manual pages render without a warning from mandoc's checker or from
# groff, and name what they describe.
# Arguments: the pages.
set -euo pipefail
command -v mandoc >/dev/null || { echo "FAIL: mandoc is not installed"; exit 1; }
status=0
for page in "$@"; do
  name=$(basename "$page")
  # Style notes about manuals this machine lacks (the pages refer to each
  # other) are not faults; warnings and errors are.
  lint=$(mandoc -T lint -W warning "$page" 2>&1) || true
  groff_out=$(groff -mdoc -Tutf8 -ww -z "$page" 2>&1) || true
  text=$(mandoc -T ascii "$page" 2>/dev/null | sed "s/.\x08//g")
  if [ -n "$lint" ] || [ -n "$groff_out" ]; then
    echo "FAIL: $name"; printf '%s\n' "$lint" "$groff_out"
    status=1
  elif ! grep -q '^NAME' <<<"$text" || ! grep -q "^     ${name%.*} " <<<"$text"; then
    echo "FAIL: $name renders without its NAME line"
    status=1
  else
    echo "ok: $name"
  fi
done
exit $status
