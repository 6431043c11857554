#!/bin/sh
# sleeper.sh PIDS: starts a sleeping child, writes "own-pid child-pid" to
# PIDS (a file or a FIFO), then waits for the child.
sleep 60 &
echo "$$ $!" > "$1"
wait
