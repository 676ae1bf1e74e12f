#!/usr/bin/env bash
# From the sign-in window to the folder, as a person does it: the tray
# application starts without any stored sign-in under a virtual X display,
# the host, account and password are typed into its sign-in window (xdotool
# keys), the service asks for a one-time token (the demo user is switched to
# two-step verification through the emulator's admin API), the token is typed
# into the two-step sheet, and the domain's folder appears and is listed.
# Where FUSE, Xvfb or xdotool cannot be used, the step says so and ends there.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ -z "${ORVANE_DEMO_INNER:-}" ]; then
  root=$(mktemp -d "${TMPDIR:-/tmp}/orvane-demo.XXXXXX")
  trap 'rm -rf "$root"' EXIT
  mkdir -p "$root"/{data,config,state,cache,runtime,home,bin}
  chmod 0700 "$root/runtime"
  export HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" \
         XDG_STATE_HOME="$root/state" XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime"
  export ORVANE_DEMO_INNER=1 ORVANE_DEMO_ROOT="$root"
  unset GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
  status=0
  dbus-run-session -- "$0" "$@" || status=$?
  exit $status
fi
eval "$(printf '\n' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true

for tool in Xvfb xdotool; do
  if ! command -v "$tool" >/dev/null; then
    echo "($tool is not installed; nothing to show)"
    exit 0
  fi
done
build=build/default
seed=Tools/ServiceEmulator/demo-seed.json
coproc EMULATOR { exec "$build/Tools/ServiceEmulator/orvane-service-emulator" --seed "$seed" --port 0; }
emulator_pid=$EMULATOR_PID
read -r -t 60 first_line <&"${EMULATOR[0]}"
port=${first_line##*:}
host="127.0.0.1:$port"
python3 - "$seed" "$host" >"$ORVANE_DEMO_ROOT/backends.json" <<'PY'
import json, sys
seed = json.load(open(sys.argv[1]))
unused = {"clientID": "unused", "clientSecret": "unused"}
print(json.dumps({
    "local": {"domain": sys.argv[2], "clientID": seed["client"]["id"], "clientSecret": seed["client"]["secret"]},
    "staging": dict(unused, domain="staging.invalid"),
    "production": dict(unused, domain="production.invalid"),
}))
PY
export ORVANE_BACKENDS_FILE="$ORVANE_DEMO_ROOT/backends.json"
admin() {
  python3 - "$port" "$@" <<'PY'
import sys, urllib.request
port, method, path = sys.argv[1:4]
body = sys.argv[4].encode() if len(sys.argv) > 4 else None
request = urllib.request.Request(f"http://127.0.0.1:{port}/_emulator{path}", data=body, method=method,
                                 headers={"Content-Type": "application/json"})
print(urllib.request.urlopen(request).read().decode())
PY
}
Xvfb -displayfd 3 -nolisten tcp 3>"$ORVANE_DEMO_ROOT/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$ORVANE_DEMO_ROOT/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$ORVANE_DEMO_ROOT/display")"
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
# The file manager the host asks to show the folder is not there.
printf '#!/bin/sh\nexit 0\n' >"$ORVANE_DEMO_ROOT/bin/xdg-open"
chmod +x "$ORVANE_DEMO_ROOT/bin/xdg-open"
export PATH="$ORVANE_DEMO_ROOT/bin:$PATH"
log="$XDG_STATE_HOME/Orvane/Logs/host-app.log"
short() { sed "s|$ORVANE_DEMO_ROOT|\$DEMO|g"; }
messages() { sed -E 's/^.*\] //; s/ \([A-Za-z+]+\.cpp:[0-9]+ .*$//' | short; }
# Gives the window the keyboard (no window manager runs here), once it takes it.
focus() {
  for _ in $(seq 100); do
    xdotool windowfocus --sync "$1" 2>/dev/null || true
    [ "$(xdotool getwindowfocus 2>/dev/null)" = "$1" ] && return
    sleep 0.1
  done
}
window() {
  for _ in $(seq 300); do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1 || true)
    if [ -n "$id" ]; then echo "$id"; return; fi
    sleep 0.1
  done
}

echo "(alice now signs in with a one-time token)"
admin POST /users/alice '{"twoFactor": "token"}'
echo "\$ orvane &"
"$build/Orvane/orvane" >"$ORVANE_DEMO_ROOT/host.out" 2>&1 &
host_pid=$!
sign_in=$(window "Sign In")
if [ -z "$sign_in" ]; then echo "(no sign-in window came)"; exit 1; fi
echo "(the sign-in window is shown; typed: ctrl+a, $host, Tab, alice, Tab, the password, Return)"
focus "$sign_in"
xdotool key --window "$sign_in" --clearmodifiers ctrl+a
xdotool type --window "$sign_in" --delay 20 "$host"
xdotool key --window "$sign_in" Tab
xdotool type --window "$sign_in" --delay 20 alice
xdotool key --window "$sign_in" Tab
xdotool type --window "$sign_in" --delay 20 wonderland
xdotool key --window "$sign_in" Return
sheet=$(window "Two-Step Verification")
if [ -z "$sheet" ]; then echo "(no two-step sheet came)"; exit 1; fi
token=$(admin GET /users/alice/onetime-token | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
echo "(the two-step sheet is shown; typed: the token from the admin API, Return)"
# Typed again while the host has not started the sign-in with it: on a
# loaded machine the keys sometimes reach no window of the host.
sent() { grep -q "hasOnetimeToken: true" "$log" 2>/dev/null; }
for _ in 1 2 3 4 5; do
  focus "$sheet"
  xdotool key --window "$sheet" --clearmodifiers ctrl+a
  xdotool type --window "$sheet" --delay 20 "$token"
  xdotool key --window "$sheet" Return
  for _ in $(seq 100); do sent && break; sleep 0.1; done
  sent && break
done
files="$XDG_DATA_HOME/Orvane/FileProvider/$host/Files"
mounted() { findmnt -rn -t fuse.orvane -M "$files" >/dev/null; }
for _ in $(seq 300); do mounted && break; sleep 0.1; done
echo "(what the host logged)"
grep -h "sink received\|presented\|Policy evaluated\|Add domain\|File provider extension launched" "$log" | messages
if ! mounted; then
  echo "(the folder could not be mounted here; nothing more to show)"
  exit 0
fi
printf '$ ls %s\n' "$files" | short
ls "$files"
