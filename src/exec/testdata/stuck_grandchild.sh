#!/bin/sh
# stuck_grandchild.sh PIDS: prints a line and exits 0 while a child it
# leaves behind holds standard output open for a minute; writes
# "own-pid child-pid" to PIDS first.
sleep 60 &
echo "$$ $!" > "$1"
echo "OK - parent done"
