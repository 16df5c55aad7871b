#!/bin/sh
# $BROWSER must name one program that takes the URL as its only argument: this one runs
# login_in_chromium.mjs beside it with Node ($LOGIN_NODE, else node on the search path). The
# process id goes to $LOGIN_PID_FILE when set, so that the test that started the login can end
# a browser run left behind.
set -eu
if [ -n "${LOGIN_PID_FILE:-}" ]; then echo $$ >"$LOGIN_PID_FILE"; fi
exec "${LOGIN_NODE:-node}" "$(dirname "$0")/login_in_chromium.mjs" "$@"
