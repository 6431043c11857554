#!/bin/sh
# Stands in for the system's mail program: appends its arguments and input
# to "calls" beside the link it was run by (its environment is only the
# allowlist); fails for a recipient containing "fail".
{
  printf 'argv:'
  for a in "$@"; do printf ' [%s]' "$a"; done
  printf '\nstdin:'
  cat
} >> "$(dirname "$0")/calls"
case "$3" in
  *fail*) echo "mail: no such user $3" >&2; exit 1 ;;
esac
