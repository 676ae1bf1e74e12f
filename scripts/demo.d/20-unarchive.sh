#!/usr/bin/env bash
# Extracts a small archive, made by GNU tar, through the unarchiver service:
# unarchivectl connects to orvane-unarchiver as the host does and prints the
# service's progress and result lines.  Extracting the same archive a second
# time is meant to fail with status 11: its folder exists now.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=build/default/OrvaneUnarchiver
work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-unarchive.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/source/Reports"
printf 'Quarterly figures\n' > "$work/source/Reports/q3.txt"
head -c 5000000 /dev/zero | tr '\0' 'x' > "$work/source/Reports/large.bin"
printf 'Read me first\n' > "$work/source/README.txt"
tar --format=ustar -C "$work/source" -cf "$work/Reports.orvanezip" Reports README.txt

echo "archive: Reports.orvanezip ($(stat -c %s "$work/Reports.orvanezip") bytes)"
"$bin/unarchivectl" "$work/Reports.orvanezip" | sed "s|$work/||"
echo "extracted:"
(cd "$work/Reports" && find . -type f | sort | while read -r f; do echo "  $f $(stat -c %s "$f") bytes"; done)
echo "again, expecting status 11 (the destination folder exists already) and nothing touched:"
if "$bin/unarchivectl" "$work/Reports.orvanezip" | sed "s|$work/||"; then
  echo "unexpected: the second extraction succeeded"
else
  echo "as expected: unarchivectl exited with 1"
fi
