#!/bin/sh
# Writes its arguments after the first, one a line, to the file the first names.
out=$1
shift
printf '%s\n' "$@" > "$out"
