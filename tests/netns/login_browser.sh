#!/bin/sh
# Stands in for the user's browser at a browser login: `profile get` opens the receiver's
# hand-off URL with it ($BROWSER). The browser already holds the login front's session cookie
# ($FARROWLINK_E2E_COOKIE, "name=value"); the front speaks plain HTTP in the test, so the https
# URL is opened as http. The receiver redirects to the client service's loopback route, which
# completes the login and answers with its connect page. Every URL opened is appended to
# $FARROWLINK_E2E_BROWSER_LOG, one a line.
set -eu
url=$1
printf '%s\n' "$url" >>"$FARROWLINK_E2E_BROWSER_LOG"
exec curl --silent --show-error --fail --location --max-redirs 3 --max-time 10 \
  --cookie "$FARROWLINK_E2E_COOKIE" --output /dev/null "http://${url#https://}"
