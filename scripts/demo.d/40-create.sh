#!/usr/bin/env bash
# Changes through the extension against the local service emulator: sign in
# as the host would, create a folder in the user's own folder, upload a file
# into it and rename the file, printing what the extension answered to each.
# Everything runs with private folders, a private session bus and a private
# keyring; the emulator is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."

source scripts/demo.d/common.bash

work="$ORVANE_DEMO_ROOT/files"
mkdir -p "$work"
printf 'Notes from the spring meeting.\n' >"$work/notes.txt"

# Each answer is one JSON line; the new items' identifiers come from them.
identifier_of() { python3 -c 'import json, sys; print(json.loads(sys.stdin.read())["item"]["identifier"])'; }

echo "\$ fileproviderctl --domain $host create-folder 01 Meetings"
answer=$("$ctl" --domain "$host" create-folder 01 Meetings)
echo "$answer"
folder=$(identifier_of <<<"$answer")

echo "\$ fileproviderctl --domain $host upload $folder notes.txt"
answer=$("$ctl" --domain "$host" upload "$folder" "$work/notes.txt")
echo "$answer"
file=$(identifier_of <<<"$answer")

echo "\$ fileproviderctl --domain $host modify $file --name spring-notes.txt"
"$ctl" --domain "$host" modify "$file" --name spring-notes.txt
