#!/bin/sh
# plugin.sh CODE [FORMAT...]: writes each FORMAT through printf, one write
# each, then exits with CODE.
code=$1
shift
for f; do printf "$f"; done
exit "$code"
