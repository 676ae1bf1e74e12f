#!/usr/bin/env bash
# The file-provider system service: fileproviderctl starts orvane-fileproviderd
# on demand, adds the demo domain (served by the extension plug-in), shows the
# domain and its user-visible root, signals the working set after a change
# made through the emulator's admin API and prints the service's item table,
# then disconnects, reconnects and removes the domain.  Everything runs with
# private folders, a private session bus and a private keyring; the service
# and the emulator are stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ -z "${ORVANE_DEMO_INNER:-}" ]; then
  root=$(mktemp -d "${TMPDIR:-/tmp}/orvane-demo.XXXXXX")
  trap 'rm -rf "$root"' EXIT
  mkdir -p "$root"/{data,config,state,cache,runtime,home}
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

build=build/default
seed=Tools/ServiceEmulator/demo-seed.json
ctl=$build/Tools/fileproviderctl/fileproviderctl

coproc EMULATOR { exec "$build/Tools/ServiceEmulator/orvane-service-emulator" --seed "$seed" --port 0; }
emulator_pid=$EMULATOR_PID
stop_all() {
  service_pid=$(cat "$XDG_RUNTIME_DIR/Orvane/fileproviderd.lock" 2>/dev/null || true)
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; fi
  kill "$emulator_pid" 2>/dev/null || true
  wait "$emulator_pid" 2>/dev/null || true
}
trap stop_all EXIT
read -r -t 60 first_line <&"${EMULATOR[0]}"
port=${first_line##*:}
host="127.0.0.1:$port"
echo "emulator: $first_line"

python3 - "$seed" "$host" >"$ORVANE_DEMO_ROOT/backends.json" <<'PY'
import json, sys
seed = json.load(open(sys.argv[1]))
unused = {"clientID": "unused", "clientSecret": "unused"}
print(json.dumps({
    "local": {"domain": sys.argv[2], "clientID": seed["client"]["id"], "clientSecret": seed["client"]["secret"]},
    "staging": dict(unused, domain="staging.invalid"),
    "production": dict(unused, domain="production.invalid"),
}, indent=2))
PY
export ORVANE_BACKENDS_FILE="$ORVANE_DEMO_ROOT/backends.json"

printf 'wonderland\n' | "$ctl" --domain "$host" login alice >/dev/null
# Paths below the private folders print short.
short() { sed "s|$ORVANE_DEMO_ROOT|\$DEMO|g"; }
run() {
  echo "\$ fileproviderctl $*"
  "$ctl" "$@" | short
}

run domain add "$host" --name Orvane
run domain list
run visible-url "$host" @root
# The item table, one line an item: identifier, parent, name, downloaded, dirty.
items() {
  echo "\$ fileproviderctl items $host   (shortened)"
  "$ctl" items "$host" | python3 -c '
import json, sys
for line in sys.stdin:
    item = json.loads(line)
    print("  %-6s in %-42s %-28s downloaded=%s dirty=%s" % (item["identifier"], item["parentIdentifier"],
          json.dumps(item["filename"]), str(item["downloaded"]).lower(), str(item["dirty"]).lower()))'
}
run signal "$host"
items

echo "(a file is added to the user's own folder through the emulator's admin API)"
python3 - "$port" <<'PY'
import json, sys, urllib.request
body = json.dumps({"parentId": "01", "name": "From the admin API.txt", "content": "hello"}).encode()
request = urllib.request.Request(f"http://127.0.0.1:{sys.argv[1]}/_emulator/items/files", data=body,
                                 headers={"Content-Type": "application/json"}, method="POST")
urllib.request.urlopen(request).read()
PY
run signal "$host"
items

run domain disconnect "$host" --reason Disconnected --temporary
run domain reconnect "$host"
run domain remove "$host"
run domain list
