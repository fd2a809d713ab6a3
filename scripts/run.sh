#!/usr/bin/env bash
# Installs what is missing, builds the program (not the tests and benchmarks:
# scripts/test.sh builds those), and runs the shell on the bundled sample
# package.
#
# With a display the program simply runs until it is closed. Without one
# ($DISPLAY unset) it runs under Xvfb: once the sample page reports on the
# console that it is ready (the line "Sample lesson: ready" in the program's
# log), a screenshot of the window is saved, its path printed, and the program
# stopped. The run's log is kept beside the screenshot; when the program ends
# early, or the page never reports, its path is printed.
#
# Environment: RUN_TIMEOUT_SECONDS (default 120), how long to wait for the
# page; RUN_SCREENSHOT, where to save the screenshot.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
program="$root/build/Parloria.app/Contents/MacOS/kelshell"

# The web engine refuses to start as root with its sandbox on.
if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi

# Runs inside Xvfb (see below): start, wait for the page to report, capture, stop.
pid=""
stop() {
  if [ -n "$pid" ]; then
    # The program leads its own process group, web engine helpers included.
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  fi
}
# The program's log in this run's home (the application data folder of
# organisation Kelvaran, application Parloria).
log_in_home() {
  echo "${XDG_DATA_HOME:-$HOME/.local/share}/Kelvaran/Parloria/appLogs.txt"
}
ready_line="Sample lesson: ready"

capture() {
  local shot="$1" timeout="${RUN_TIMEOUT_SECONDS:-120}" wid="" log
  log="$(log_in_home)"
  trap stop EXIT
  # The page's console.log lines reach the log only with this rule.
  QT_LOGGING_RULES="js=true${QT_LOGGING_RULES:+;$QT_LOGGING_RULES}" setsid "$program" >/dev/null 2>&1 &
  pid=$!

  local waited=0
  while ! grep -qF "$ready_line" "$log" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null; then
      local code=0
      wait "$pid" || code=$?
      echo "run: the program ended (exit code $code) before the page was ready" >&2
      return 1
    fi
    if [ "$waited" -ge "$((timeout * 10))" ]; then
      echo "run: the page did not report \"$ready_line\" within ${timeout} s" >&2
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  wid="$(xdotool search --onlyvisible --classname kelshell 2>/dev/null | head -n 1 || true)"
  if [ -z "$wid" ]; then
    echo "run: the page is ready but no window is visible" >&2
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

# The build's own progress on stderr (stdout carries the screenshot's
# path), without the lines a build prints when it has nothing to do, so
# that an up-to-date build stays quiet. `header` comes before the first
# line of work.
show_build_work() {
  awk -v header="$1" '
    /Built target |Automatic (MOC|UIC|RCC|MOC and UIC) for |Consolidate compiler generated dependencies|^-- |^g?make(\[[0-9]+\])?: (Entering|Leaving)|^ninja: no work to do/ { next }
    { if (header != "") { print header; header = "" } print; fflush() }' >&2
}

# What the window needs, and no more: the program (with its layers), the
# archive library it loads, both packers and the sample bundle's data.bin and
# kelshell.config. The tests and benchmarks are built by scripts/test.sh.
targets=(kelshell kelpak package-builder kelpak-pack sample_bundle)

./scripts/install-deps.sh
# A configured build/ configures itself again when a CMakeLists.txt
# changed; configuring it anyway would rewrite generated files and rebuild
# the program every time.
if [ -f build/CMakeCache.txt ]; then
  header="run: building what changed"
else
  echo "run: configuring build/" >&2
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  header="run: building the program in build/ (the first build takes a few minutes)"
fi
if ! cmake --build build -j"$(nproc)" --target "${targets[@]}" | show_build_work "$header"; then
  echo "run: the build failed (its errors are above)" >&2
  exit 1
fi

if [ -n "${DISPLAY:-}" ]; then
  echo "run: the program's log: $(log_in_home)" >&2
  exec "$program"
fi

stamp="$(date +%Y%m%d-%H%M%S)"
shot="${RUN_SCREENSHOT:-$root/build/screenshots/parloria-$stamp.png}"
kept_log="$(dirname "$shot")/parloria-$stamp.log"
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
status=0
"$root/cmake/run-under-xvfb.sh" "$root/scripts/run.sh" --capture-inside-xvfb "$shot" || status=$?
# The sandbox goes; its log stays.
if [ -f "$(log_in_home)" ]; then
  mkdir -p "$(dirname "$kept_log")"
  cp "$(log_in_home)" "$kept_log"
  if [ "$status" -ne 0 ]; then
    echo "run: the program's log: $kept_log" >&2
    tail -n 20 "$kept_log" >&2
  fi
elif [ "$status" -ne 0 ]; then
  echo "run: the program wrote no log (looked for $(log_in_home))" >&2
fi
exit "$status"
