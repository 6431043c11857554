#!/bin/sh
# env_secrets.sh: prints the environment entries a plugin must not get,
# and the harmless ones that look like them.
env | grep -E '^(ORVEL|AWS|NAUTOBOT)' | sort
exit 0
