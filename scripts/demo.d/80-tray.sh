#!/usr/bin/env bash
# The tray application adds the domain: with the sign-in that fileproviderctl
# stored, `orvane -ORVANE` (the dependent launch) starts under a virtual X
# display, adds the demo domain on orvane-fileproviderd and opens its folder;
# the folder is listed; a file added through the emulator's admin API shows
# in the folder by the working-set signal alone (every 20 seconds); the
# eviction link handed to the running instance drops a downloaded file's
# local copy; SIGTERM quits, and the domain is gone.
# Where FUSE or Xvfb cannot be used, the step says so and ends there.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/demo.d/common.bash

if ! command -v Xvfb >/dev/null; then
  echo "(Xvfb is not installed; nothing more to show)"
  exit 0
fi
orvane=$build/Orvane/orvane
log_dir="$XDG_STATE_HOME/Orvane/Logs"
# A free display number: Xvfb writes the one it took.
Xvfb -displayfd 3 -nolisten tcp 3>"$ORVANE_DEMO_ROOT/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$ORVANE_DEMO_ROOT/display" ] && break; sleep 0.1; done
stop_all() {
  if [ -n "${host_pid:-}" ]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  service_pid=$(cat "$XDG_RUNTIME_DIR/Orvane/fileproviderd.lock" 2>/dev/null || true)
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    while kill -0 "$service_pid" 2>/dev/null; do sleep 0.1; done
  fi
  kill "$xvfb_pid" 2>/dev/null || true
  kill "$emulator_pid" 2>/dev/null || true
  wait "$emulator_pid" 2>/dev/null || true
}
trap stop_all EXIT
export DISPLAY=":$(head -n1 "$ORVANE_DEMO_ROOT/display")"
short() { sed "s|$ORVANE_DEMO_ROOT|\$DEMO|g"; }
# A log line's message, without time, level and place.
messages() { sed -E 's/^.*\] //; s/ \([A-Za-z+]+\.cpp:[0-9]+ .*$//' | short; }
say() { echo "\$ $*" | short; }
# The file manager the host asks to show the folder is not there: xdg-open
# is recorded instead of run.
mkdir -p "$ORVANE_DEMO_ROOT/bin"
printf '#!/bin/sh\necho "xdg-open $*" >>"%s/xdg-open.log"\n' "$ORVANE_DEMO_ROOT" >"$ORVANE_DEMO_ROOT/bin/xdg-open"
chmod +x "$ORVANE_DEMO_ROOT/bin/xdg-open"
export PATH="$ORVANE_DEMO_ROOT/bin:$PATH"

say "orvane -ORVANE &"
"$orvane" -ORVANE >"$ORVANE_DEMO_ROOT/host.out" 2>&1 &
host_pid=$!
files="$XDG_DATA_HOME/Orvane/FileProvider/$host/Files"
mounted() { findmnt -rn -t fuse.orvane -M "$files" >/dev/null; }
for _ in $(seq 300); do
  if mounted || grep -qs "Add domain: \|is not shown" "$log_dir/host-app.log" "$ORVANE_DEMO_ROOT/host.out"; then break; fi
  sleep 0.1
done
for _ in $(seq 100); do mounted && break; sleep 0.1; done
echo "(what the host logged)"
grep -h "Dependent launch\|removeAllDomains\|Add domain\|startWorkingSet" "$log_dir/host-app.log" | messages
if ! mounted; then
  echo "(the folder could not be mounted here; nothing more to show)"
  exit 0
fi
echo "(the host asked the desktop to show the folder)"
short <"$ORVANE_DEMO_ROOT/xdg-open.log"
show() { printf '$'; printf ' %q' "$@" | short; echo; "$@" 2>&1 | short; }
show ls "$files"
show cat "$files/My Folder/todo.txt"
show getfattr --absolute-names -n user.orvane.downloadingStatus "$files/My Folder/todo.txt"

echo "(a file is added to the user's own folder through the emulator's admin API)"
admin POST /items/files '{"parentId": "01", "name": "Signalled.txt", "content": "by the tray"}' >/dev/null
start=$SECONDS
for _ in $(seq 450); do
  if [ -e "$files/My Folder/Signalled.txt" ]; then break; fi
  sleep 0.1
done
echo "(it shows in the folder after $((SECONDS - start)) s, without any fileproviderctl signal)"
show ls "$files/My Folder"

say "orvane 'orvane://evict?path=My%20Folder/todo.txt'"
"$orvane" "orvane://evict?path=My%20Folder/todo.txt"
for _ in $(seq 100); do
  if grep -qs "evict done" "$log_dir/host-app.log"; then break; fi
  sleep 0.1
done
grep -h "evict start\|evict done" "$log_dir/host-app.log" | messages
show getfattr --absolute-names -n user.orvane.downloadingStatus "$files/My Folder/todo.txt"

say "kill -TERM <orvane>"
kill -TERM "$host_pid"
wait "$host_pid" || true
host_pid=
say "fileproviderctl domain list"
left=$("$ctl" domain list)
echo "${left:-(no domain is left)}"
