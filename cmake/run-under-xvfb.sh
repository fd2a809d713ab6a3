#!/usr/bin/env bash
# Runs a command under a private Xvfb server that it starts and stops.
#
# The server chooses a free display number itself (-displayfd) once it is
# listening, so tests started in parallel never race for one display, as
# they do when each picks a number by looking for lock files: a server that
# loses that race removes the winner's socket and strands its clients.
#
# -noreset: by default an X server resets when its last client disconnects,
# and a client that connects during that reset is refused ("could not
# connect to display"). Tests end a program (often the only client) and
# start the next at once, which then aborted before its first log line.
set -uo pipefail

dir="$(mktemp -d)"
Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp -noreset 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
xvfb=$!
cleanup() {
  kill "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

for _ in $(seq 1 600); do
  [ -s "$dir/display" ] && break
  if ! kill -0 "$xvfb" 2>/dev/null; then
    echo "run-under-xvfb: Xvfb did not start:" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
  fi
  sleep 0.05
done
number="$(head -n 1 "$dir/display")"
if [ -z "$number" ]; then
  echo "run-under-xvfb: Xvfb gave no display number" >&2
  exit 1
fi

export DISPLAY=":$number"
unset XAUTHORITY
"$@"
status=$?
if ! kill -0 "$xvfb" 2>/dev/null; then
  wait "$xvfb"
  echo "run-under-xvfb: Xvfb on $DISPLAY ended early (status $?):" >&2
  cat "$dir/xvfb.log" >&2
fi
exit $status
