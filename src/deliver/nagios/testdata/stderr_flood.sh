#!/bin/sh
# 10 000 bytes of numbered lines on standard error, then exit status 2.
seq 1 5000 | head -c 10000 >&2
exit 2
