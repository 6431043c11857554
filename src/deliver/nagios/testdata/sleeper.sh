#!/bin/sh
# Writes its process group id to the file $1, leaves a sleeping grandchild
# and sleeps far past any time-out.
sleep 300 &
echo $$ > "$1"
sleep 300
