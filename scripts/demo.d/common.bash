# What the extension's demonstration steps share, sourced by each of them:
# private folders, a private session bus and a private keyring (the step
# runs itself again inside them), the service emulator with the demo seed
# on a free port (stopped at the end), the backends settings naming it, and
# the demo user signed in with fileproviderctl.
#
# Afterwards: $ctl (fileproviderctl), $host (the domain), $port, and
# `admin METHOD PATH [BODY]`, which calls the emulator's admin API and
# prints its answer.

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
ctl=$build/Tools/fileproviderctl/fileproviderctl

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

echo "\$ fileproviderctl --domain $host login alice"
printf 'wonderland\n' | "$ctl" --domain "$host" login alice
