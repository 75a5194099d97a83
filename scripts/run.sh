#!/usr/bin/env bash
# The README's main-job command: installs what is needed, builds, starts a
# throw-away local ZooKeeper and a local stand-in of the central service, then
# the agent, and shows the values it delivers. Ctrl-C stops everything.
exec bash "$(dirname "$0")/demo.sh" "$@"
