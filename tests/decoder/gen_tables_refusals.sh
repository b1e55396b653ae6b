#!/bin/sh
# gen_insn_tables refuses malformed opcode maps with the line at fault and
# exit status 1 (2 for usage and file errors).  Usage: gen_tables_refusals.sh TOOL
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0

expect() {  # expect <status> <message pattern> <map text>
    printf '%b' "$3" > "$dir/map.txt"
    out=$("$tool" "$dir/map.txt" "$dir/out.cpp" 2>&1)
    status=$?
    if [ "$status" != "$1" ] || { [ -n "$2" ] && ! printf "%s" "$out" | grep -q -- "$2"; }; then
        echo "FAIL: wanted status $1 and /$2/, got $status: $out"
        fail=1
    fi
}

expect 1 'map.txt:3: layout differs from line 2' 'map one-byte\n90 NOP\n90 XCHG Eb,Gb\n'
expect 1 'map.txt:2: unknown operand in Eb,Qz9' 'map one-byte\n00 ADD Eb,Qz9\n'
expect 1 'map.txt:2: unknown group nope' 'map one-byte\n80 X Eb,Ib ; group=nope\n'
expect 1 'map.txt:2: the one-byte map has no prefix variants' 'map one-byte\n90 F3 PAUSE\n'
expect 1 'map.txt:2: only a one-byte immediate may follow another' 'map one-byte\nC8 ENTER Ib,Iw\n'
expect 1 'map.txt:3: group never used: g' 'map one-byte\n90 NOP\ngroup g\n/0 X\n'
expect 1 'map.txt:2: unknown flag f65' 'map one-byte\nE8 CALL Jz ; f65\n'
expect 1 'no one-byte map' 'map 0f\nA2 CPUID\n'
expect 0 '' 'map one-byte\n0F escape ; escape=0f\nmap 0f\nA2 CPUID\n'
"$tool" "$dir/missing.txt" "$dir/out.cpp" 2>/dev/null; [ $? = 2 ] || { echo "FAIL: missing map"; fail=1; }
"$tool" --help | grep -q '^usage: gen_insn_tables' || { echo "FAIL: --help"; fail=1; }
[ $fail = 0 ] && echo "all refusals as expected"
exit $fail
