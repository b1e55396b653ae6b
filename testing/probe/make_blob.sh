#!/bin/bash
# Writes MiB mebibytes of real machine code and data (the machine's shared
# libraries and programs, in a fixed order) to serve as the bulk of a large
# kernel: usage make_blob.sh OUT MIB.
set -euo pipefail
out=$1
want=$(($2 * 1024 * 1024))
: >"$out"
for f in $(ls /usr/lib/x86_64-linux-gnu/*.so* /usr/bin/* 2>/dev/null | sort); do
  [ -f "$f" ] && [ ! -L "$f" ] || continue
  cat "$f" >>"$out"
  [ "$(stat -c %s "$out")" -ge $want ] && break
done
truncate -s $want "$out"
