#!/usr/bin/env bash
# The replicated folder on disk: orvane-fileproviderd mounts the demo domain's
# folder at its user-visible root (FUSE), and ordinary shell tools use it: the
# folders are listed from the item table, a file is read (downloaded on its
# first open), its resource values are read as extended attributes, a file is
# written (handed to the extension as new contents once it is closed), and a
# new folder and file are made and renamed.
# Where FUSE cannot be used, the service says so and the step ends there.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/demo.d/common.bash

stop_service() {
  service_pid=$(cat "$XDG_RUNTIME_DIR/Orvane/fileproviderd.lock" 2>/dev/null || true)
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    while kill -0 "$service_pid" 2>/dev/null; do sleep 0.1; done
  fi
  kill "$emulator_pid" 2>/dev/null || true
  wait "$emulator_pid" 2>/dev/null || true
}
trap stop_service EXIT
log="$ORVANE_DEMO_ROOT/fileproviderd.log"
"$build/Platform/FileProvider/orvane-fileproviderd" 2>"$log" </dev/null >/dev/null &

short() { sed "s|$ORVANE_DEMO_ROOT|\$DEMO|g"; }
say() { echo "\$ $*" | short; }
"$ctl" domain add "$host" --name Orvane >/dev/null
"$ctl" signal "$host" >/dev/null
files="$XDG_DATA_HOME/Orvane/FileProvider/$host/Files"
mounted() { findmnt -rn -t fuse.orvane -M "$files" >/dev/null; }
for _ in $(seq 100); do
  if mounted || grep -q "is not shown" "$log"; then break; fi
  sleep 0.1
done
if ! mounted; then
  short <"$log"
  echo "(the folder could not be mounted here; nothing more to show)"
  exit 0
fi
echo "(the folder of $host is mounted at \$DEMO${files#"$ORVANE_DEMO_ROOT"})"
cd "$files"
say "cd \$DEMO${files#"$ORVANE_DEMO_ROOT"}"
show() { printf '$'; printf ' %q' "$@" | short; echo; "$@" 2>&1 | short; }
show ls -l
show ls -l "My Folder" Sales
show getfattr -d -m user.orvane "My Folder/todo.txt"
show cat "My Folder/todo.txt"
show getfattr -n user.orvane.downloadingStatus "My Folder/todo.txt"
say "echo 'written through the folder' >> 'My Folder/todo.txt'"
echo 'written through the folder' >> "My Folder/todo.txt"
show cat "My Folder/todo.txt"
todo=$(admin GET /items | python3 -c 'import json,sys; print(next(i["id"] for i in json.load(sys.stdin) if i["name"]=="todo.txt"))')
for _ in $(seq 100); do
  if admin GET "/items/$todo/content" | grep -q 'written through the folder'; then break; fi
  sleep 0.1
done
echo "(what the service holds now, through the emulator's admin API)"
admin GET "/items/$todo/content"
show getfattr -n user.orvane.isUploaded "My Folder/todo.txt"
echo "(a new folder and a new file, made with the shell, then renamed)"
show mkdir "My Folder/From this machine"
say "echo 'a new file' > 'My Folder/From this machine/note.txt'"
echo 'a new file' > "My Folder/From this machine/note.txt"
show mv "My Folder/From this machine/note.txt" "My Folder/From this machine/renamed note.txt"
show ls -l "My Folder/From this machine"
for _ in $(seq 100); do
  if admin GET /items | grep -q '"renamed note.txt"'; then break; fi
  sleep 0.1
done
echo "(the service's items of that folder now, through the emulator's admin API)"
admin GET /items | python3 -c '
import json, sys
items = json.load(sys.stdin)
folder = next(i for i in items if i["name"] == "From this machine")
print("  folder %s %s" % (folder["id"], json.dumps(folder["path"])))
for i in items:
    if i["parentId"] == folder["id"]:
        print("  file   %s %s size %s" % (i["id"], json.dumps(i["name"]), i.get("size")))'
echo "(Handbook is a volume this user may only read)"
show sh -c 'echo more >> Handbook/welcome.txt' || true
cd /
