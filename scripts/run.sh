#!/usr/bin/env bash
# Installs what is missing, builds, and runs the shell on the bundled sample
# package.
#
# With a display the program simply runs until it is closed. Without one
# ($DISPLAY unset) it runs under Xvfb: once the window is up and the page has
# had time to load, a screenshot of the window is saved, its path printed,
# and the program stopped.
#
# Environment: RUN_SETTLE_SECONDS (default 10), the time given to the page
# after the window appears; RUN_SCREENSHOT, where to save the screenshot.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
program="$root/build/Parloria.app/Contents/MacOS/kelshell"

# The web engine refuses to start as root with its sandbox on.
if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi

# Runs inside Xvfb (see below): start, wait for the window, settle, capture, stop.
pid=""
stop() {
  if [ -n "$pid" ]; then
    # The program leads its own process group, web engine helpers included.
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  fi
}
capture() {
  local shot="$1" settle="${RUN_SETTLE_SECONDS:-10}" wid=""
  trap stop EXIT
  setsid "$program" >/dev/null 2>&1 &
  pid=$!

  for _ in $(seq 1 240); do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "run: the program ended before its window appeared" >&2
      return 1
    fi
    wid="$(xdotool search --onlyvisible --classname kelshell 2>/dev/null | head -n 1 || true)"
    [ -n "$wid" ] && break
    sleep 0.5
  done
  if [ -z "$wid" ]; then
    echo "run: no window appeared" >&2
    return 1
  fi

  sleep "$settle"
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "run: the program ended while the page was loading" >&2
    return 1
  fi
  mkdir -p "$(dirname "$shot")"
  import -window "$wid" "$shot" 2>/dev/null || import -window root "$shot"
  echo "$shot"
}

if [ "${1:-}" = "--capture-inside-xvfb" ]; then
  capture "$2"
  exit $?
fi

./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" >/dev/null

if [ -n "${DISPLAY:-}" ]; then
  exec "$program"
fi

shot="${RUN_SCREENSHOT:-$root/build/screenshots/parloria-$(date +%Y%m%d-%H%M%S).png}"
# A headless run gets a home, temporary and runtime folder of its own, so
# that it neither hands its start over to an instance already running for
# this user nor leaves anything behind. The runtime folder's path is kept
# short: it holds the single-instance socket.
sandbox="$(mktemp -d)"
runtime="$(mktemp -d /tmp/kelrun-XXXXXX)"
trap 'rm -rf "$sandbox" "$runtime"' EXIT
mkdir -p "$sandbox/tmp"
export HOME="$sandbox" TMPDIR="$sandbox/tmp" XDG_RUNTIME_DIR="$runtime"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
"$root/cmake/run-under-xvfb.sh" "$root/scripts/run.sh" --capture-inside-xvfb "$shot"
