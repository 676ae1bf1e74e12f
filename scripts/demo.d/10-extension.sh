#!/usr/bin/env bash
# The extension against the local service emulator: sign in as the host
# would, then look up the root, the user's own folder and a file, printing
# what the extension answered.  Everything runs with private folders, a
# private session bus and a private keyring; the emulator is stopped at the
# end.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/demo.d/common.bash

readme=$(admin GET /items | python3 -c '
import json, sys
print(next(item["id"] for item in json.load(sys.stdin) if item["name"] == "README.txt"))')

for id in @root 01 "$readme"; do
  echo "\$ fileproviderctl --domain $host item $id"
  "$ctl" --domain "$host" item "$id"
done
