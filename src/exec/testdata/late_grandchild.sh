#!/bin/sh
# late_grandchild.sh: prints a line and exits 1 while a child it leaves
# behind keeps standard output open and writes a second line later.
(sleep 0.3; echo "late line | late=1") &
echo "WARNING - parent done"
exit 1
