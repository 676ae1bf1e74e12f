#!/usr/bin/env bash
# Browsing and download through the extension against the local service
# emulator: sign in as the host would, list the root (the volumes and the
# user's own folder), a volume and a folder inside it, then download a file
# and show what arrived, printing what the extension answered.  Everything
# runs with private folders, a private session bus and a private keyring;
# the emulator is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/demo.d/common.bash

# The service identifier of the seeded item with this name.
identifier_of() {
  admin GET /items | python3 -c 'import json, sys; print(next(i["id"] for i in json.load(sys.stdin) if i["name"] == sys.argv[1]))' "$1"
}
sales=$(identifier_of Sales)
proposals=$(identifier_of Proposals)
proposal=$(identifier_of proposal-2024.txt)

for id in @root "$sales" "$proposals"; do
  echo "\$ fileproviderctl --domain $host list $id"
  "$ctl" --domain "$host" list "$id"
done

echo "\$ fileproviderctl --domain $host fetch $proposal proposal-2024.txt"
"$ctl" --domain "$host" fetch "$proposal" "$ORVANE_DEMO_ROOT/proposal-2024.txt"
echo "\$ cat proposal-2024.txt"
cat "$ORVANE_DEMO_ROOT/proposal-2024.txt"
