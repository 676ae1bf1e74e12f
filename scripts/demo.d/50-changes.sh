#!/usr/bin/env bash
# Change tracking: the system lists the root, then another client changes
# the team's files through the emulator's admin API (a new folder and file, a rename, a move, new
# contents, then a file moved to the trash), and the changes arrive through
# the extension's change enumeration of the working set, from the anchor it
# stored the time before.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/demo.d/common.bash

id_of() {
  admin GET /items | python3 -c '
import json, sys
print(next(item["id"] for item in json.load(sys.stdin) if item["name"] == sys.argv[1]))' "$1"
}
changes() {
  echo "\$ fileproviderctl --domain $host changes"
  "$ctl" --domain "$host" changes
}

# The first enumeration starts from no anchor: the extension stores one.
changes
echo "\$ fileproviderctl --domain $host anchor"
"$ctl" --domain "$host" anchor

# The system lists the root once, so it knows the volumes and the own folder.
echo "\$ fileproviderctl --domain $host list @root"
"$ctl" --domain "$host" list @root | python3 -c '
import json, sys
for line in sys.stdin:
    item = json.loads(line)
    print(item["filename"] if "filename" in item else line.strip())'

sales=$(id_of Sales)
proposals=$(id_of Proposals)
echo "# another client: a folder and a file in Sales, a rename, a move and new contents"
minutes=$(admin POST /items/folders "{\"parentId\": \"$sales\", \"name\": \"Minutes\"}" |
          python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')
minute=$(admin POST /items/files "{\"parentId\": \"$minutes\", \"name\": \"2024-06.txt\", \"content\": \"Agreed.\\n\"}" |
         python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')
admin POST "/items/$(id_of README.txt)/rename" '{"name": "README-sales.txt"}' >/dev/null
admin POST "/items/$(id_of storefront.png)/move" "{\"parentId\": \"$proposals\"}" >/dev/null
python3 - "$port" "$(id_of todo.txt)" <<'PY'
import sys, urllib.request
urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{sys.argv[1]}/_emulator/items/{sys.argv[2]}/content",
                                              data=b"- write the report\n", method="PUT"))
PY
changes

echo "# another client moves 2024-06.txt to the trash"
admin POST "/items/$minute/trash" >/dev/null
changes

echo "# nothing new: the same anchor comes back"
changes
