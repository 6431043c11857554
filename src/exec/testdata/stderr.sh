#!/bin/sh
# stderr.sh: a failing plugin that explains itself on standard error.
echo "CRITICAL - broken"
echo "disk /dev/sda1 not mounted" >&2
exit 2
