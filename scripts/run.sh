#!/usr/bin/env bash
# Sets up the machine, builds, and starts the collector against the bundled PBX
# simulator: pbxsim in telnet mode on a free loopback port, and Dravik in demo/ (a link of
# the program with its own Config.ini, since settings are read beside the program file)
# collecting from it. With a display the window opens; without one Dravik runs headless.
# Beside it `dravik web` serves the calls to a browser on a free loopback port, whose
# address is printed. Ctrl-C stops all three. To collect from a real PBX, run build/dravik itself instead (README).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)"

demo=$root/demo
mkdir -p "$demo"
ln -f build/dravik "$demo/dravik" 2>/dev/null || cp -f build/dravik "$demo/dravik"

pbx_out=$(mktemp)
build/pbxsim --telnet --listen 127.0.0.1:0 --rate 1 --page 20 --log "$demo/pbxsim.log" \
  >"$pbx_out" &
pbx_pid=$!
dravik_pid=
web_pid=
web_out=$(mktemp)
cleanup() {
  [[ -n $web_pid ]] && kill -TERM "$web_pid" 2>/dev/null && wait "$web_pid" 2>/dev/null
  [[ -n $dravik_pid ]] && kill -TERM "$dravik_pid" 2>/dev/null && wait "$dravik_pid" 2>/dev/null
  kill -TERM "$pbx_pid" 2>/dev/null && wait "$pbx_pid" 2>/dev/null
  rm -f "$pbx_out" "$web_out"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

port=
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$pbx_out")
  [[ -n $port ]] && break
  sleep 0.05
done
[[ -n $port ]] || { echo "run: pbxsim did not start" >&2; exit 1; }

# The demo's settings: ETH port to the simulator, the PBX's default login. The password
# value is KVTPNRD as the settings store scrambles it.
{
  printf '[Configuration]\r\nSource=0\r\nMedium=1\r\nConnectOnStart=1\r\nReconnect=1\r\n'
  printf 'WriteRecord=1\r\n[Communication]\r\nHostIP=127.0.0.1\r\nHostPort=%s\r\n' "$port"
  printf 'TimeStep=1000\r\nRequirement=1\r\nRequirementData=-\r\nHostLogin=1\r\n'
  printf 'HostLoginData=SMDR\r\nHostPass=1\r\nHostPassData=V\x89@3yzc\r\n'
} >"$demo/Config.ini"

echo "run: pbxsim on 127.0.0.1:$port; Dravik in $demo (journal $demo/PBXSMDR.TXT); Ctrl-C stops"
cd "$demo"
if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  ./dravik &
else
  ./dravik --headless &
fi
dravik_pid=$!

# The web view reads the call database the collector fills.
./dravik web --listen 127.0.0.1:0 >"$web_out" 2>"$demo/web.err" &
web_pid=$!
url=
for _ in $(seq 100); do
  url=$(sed -n 's/.* at \(https\{0,1\}:[^ ]*\).*/\1/p' "$web_out")
  [[ -n $url ]] && break
  sleep 0.05
done
if [[ -n $url ]]; then
  echo "run: the calls in a browser: $url"
else
  echo "run: dravik web did not start ($demo/web.err)" >&2
fi
wait "$dravik_pid" || true
dravik_pid=
