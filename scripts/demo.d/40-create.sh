#!/usr/bin/env bash
# Changes through the extension against the local service emulator: sign in
# as the host would, create a folder in the user's own folder, upload a file
# into it and rename the file, printing what the extension answered to each.  Everything runs with private folders, a
# private session bus and a private keyring; the emulator is stopped at the
# end.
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
  # A keyring of the session we run in would be unlocked instead of ours.
  unset GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
  status=0
  dbus-run-session -- "$0" "$@" || status=$?
  exit $status
fi

# The new login keyring's password: one empty line.
eval "$(printf '\n' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true

build=build/default
seed=Tools/ServiceEmulator/demo-seed.json
ctl=$build/Platform/FileProvider/fileproviderctl

# The emulator on a free port; its first line names the port.
coproc EMULATOR { exec "$build/Tools/ServiceEmulator/orvane-service-emulator" --seed "$seed" --port 0; }
emulator_pid=$EMULATOR_PID
trap 'kill "$emulator_pid" 2>/dev/null || true; wait "$emulator_pid" 2>/dev/null || true' EXIT
read -r -t 60 first_line <&"${EMULATOR[0]}"
port=${first_line##*:}
host="127.0.0.1:$port"
echo "emulator: $first_line"

# The backends settings: the emulator is the local backend, with the seed's
# client values.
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

echo "\$ fileproviderctl --domain $host login alice"
printf 'wonderland\n' | "$ctl" --domain "$host" login alice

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
