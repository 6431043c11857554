#!/bin/sh
# killed_by.sh SIGNAL [LINE]: prints LINE, if any, then sends itself SIGNAL.
[ -n "$2" ] && printf '%s\n' "$2"
kill -s "$1" $$
