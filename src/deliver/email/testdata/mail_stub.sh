#!/bin/sh
# Stands in for the system's mail program: appends its arguments and input
# to $MAIL_STUB_DIR/calls; fails for a recipient containing "fail".
{
  printf 'argv:'
  for a in "$@"; do printf ' [%s]' "$a"; done
  printf '\nstdin:'
  cat
} >> "$MAIL_STUB_DIR/calls"
case "$3" in
  *fail*) echo "mail: no such user $3" >&2; exit 1 ;;
esac
