#!/usr/bin/env bash
# Start-up to first script and idle memory of the release program with its stand-in peers (every
# area set up, the signed zelkd stand-in payload beside it, the cloud stand-in as scripts/run
# starts it) beside zelk_minimal_window, under a private X server and D-Bus session. Build first:
#   cmake --preset release -B build/release -DZELK_STANDIN_PEERS=ON -DZELK_BUILD_BENCH=ON
#   cmake --build build/release --target Zelk zelk_standin_payload zelk_standin_release \
#         zelk_minimal_window zelk_startup_bench
# then: testing/bench/run-startup-bench.sh [build/release] [--launches 15] [--settle 5]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/release}"
shift || true
build=$(cd "$build" && pwd -P)
program="$build/apps/desktop/shell/Zelk"
if ! grep -q 'kReleaseKeyIsTestKey = true' "$build/generated/include/zelk/release_settings.hpp" ||
   ! ls "$build"/apps/desktop/shell/runtime/*/runtime-manifest.json >/dev/null 2>&1; then
  echo "run-startup-bench: $build is not a build with stand-in peers (-DZELK_STANDIN_PEERS=ON)" >&2
  exit 1
fi

# The homes of the launches must sit below folders no one else may write to, as the program
# checks at start; the build folder is such a place (scripts/build-dir), /tmp is not.
scratch="$build/startup-bench"
rm -rf "$scratch"
mkdir -p -m 0700 "$scratch"
cleanup() {
  if [[ -n "${cloud:-}" ]]; then kill -TERM "$cloud" 2>/dev/null || true; wait "$cloud" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

node testing/cloud-standin/cloud_standin.mjs --dir "$scratch/cloud" >"$scratch/cloud.out" 2>&1 &
cloud=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^listening \([0-9]*\)$/\1/p' "$scratch/cloud.out")
  [[ -n "$port" ]] && break
  kill -0 "$cloud" 2>/dev/null || break
  sleep 0.1
done
if [[ -z "$port" ]]; then cat "$scratch/cloud.out" >&2; exit 1; fi
export ZELK_TEST_CLOUD_ORIGIN="https://127.0.0.1:$port" ZELK_TEST_CLOUD_CA="$scratch/cloud/ca.pem"
curl -sS --fail --cacert "$ZELK_TEST_CLOUD_CA" -H 'content-type: application/json' \
     -d "{\"dir\": \"$build/apps/desktop/shell/releases\"}" "$ZELK_TEST_CLOUD_ORIGIN/__standin/releases" >/dev/null
export ZELK_TEST_RELEASE_HOST="$ZELK_TEST_CLOUD_ORIGIN"
export ZELKD_STANDIN_CONTROL='{"live_session": true}'
export NO_AT_BRIDGE=1 GDK_BACKEND=x11

xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  "$build/testing/bench/zelk_startup_bench" --program "$program" \
  --minimal "$build/testing/bench/zelk_minimal_window" --dist "$build/apps/desktop/shell/web-ui/dist" \
  --scratch "$scratch/launches" "$@"
