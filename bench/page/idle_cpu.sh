#!/usr/bin/env bash
# The program's idle CPU: the demo build, signed in to the demo service, its window on an Xvfb
# display with the globe turning, measured for 30 s (after 10 s to settle). Prints the CPU time of
# the program and of each WebKit process below it as a share of one core.
#   bench/page/idle_cpu.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=${BUILD_ROOT:-build}
demo="$root/demo"
port=${VELMORANT_DEMO_PORT:-47443}
secs=${1:-30}
VELMORANT_DEMO_BUILD_ONLY=1 scripts/demo
auth="$demo/authority"
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

"$demo/tests/demo/velmorant_demo_service" "$port" "$auth/server.crt" "$auth/server.key" >"$work/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^demo service on' "$work/service.log" && break; sleep 0.1; done
email=$(sed -n 's/^ *e-mail: *//p' "$work/service.log")
password=$(sed -n 's/^ *password: *//p' "$work/service.log")

# Signed in the way the program signs in: a session token and this computer's device, saved.
api="https://127.0.0.1:$port/api/v1"
token=$(curl -sf --cacert "$auth/ca.crt" -H 'Content-Type: application/json' \
  -d "{\"email\":\"$email\",\"password\":\"$password\"}" "$api/app/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
dev=$(curl -sf --cacert "$auth/ca.crt" -H 'Content-Type: application/json' -H "Authorization: app $token" \
  -d '{"install_id":"bench-iid","name":"bench"}' "$api/app/device" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
mkdir -p "$work/data/Velmorant"
printf '{"token":"%s","iid":"bench-iid","mode":"split","dev":%s,"servers":[]}\n' "$token" "$dev" >"$work/data/Velmorant/state.json"

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
sleep 1
DISPLAY=$display XDG_DATA_HOME="$work/data" "$demo/src/main/velmorant" >"$work/program.log" 2>&1 &
program=$!
pids+=($program)
sleep 10

# Every process below the program, with its name.
tree() {
  local p=$1
  echo "$p"
  for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do tree "$c"; done
}
ticks() { awk '{print $14 + $15}' /proc/"$1"/stat 2>/dev/null || echo 0; }
declare -A t0
procs=$(tree "$program")
for p in $procs; do t0[$p]=$(ticks "$p"); done
sleep "$secs"
hz=$(getconf CLK_TCK)
total=0
printf '%-8s %-28s %s\n' pid process "cpu % of one core"
for p in $procs; do
  d=$(( $(ticks "$p") - ${t0[$p]} ))
  total=$((total + d))
  printf '%-8s %-28s %s\n' "$p" "$(cat /proc/"$p"/comm 2>/dev/null)" "$(awk -v d="$d" -v hz="$hz" -v s="$secs" 'BEGIN{printf "%.2f", 100*d/hz/s}')"
done
printf '%-8s %-28s %s\n' "" "all" "$(awk -v d="$total" -v hz="$hz" -v s="$secs" 'BEGIN{printf "%.2f", 100*d/hz/s}')"
grep -q . "$work/program.log" && { echo "program output:"; head -5 "$work/program.log"; }
exit 0
