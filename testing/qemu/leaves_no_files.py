#!/usr/bin/env python3
"""Runs a command with a temporary folder of its own (TMPDIR) and fails when
the command left anything in it: a boot test that passes removes its files.

usage: leaves_no_files.py COMMAND [ARG...]

Exit status: the command's, or 1 when it left files (they are kept, and
named, for a look at them).
"""
import os
import subprocess
import sys
import tempfile


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    folder = tempfile.mkdtemp(prefix="tavik-leftovers-")
    status = subprocess.run(sys.argv[1:], env=dict(os.environ, TMPDIR=folder)).returncode
    left = sorted(os.listdir(folder))
    if left:
        print("leaves_no_files: the run left %s in %s" % (", ".join(left), folder))
        return status or 1
    os.rmdir(folder)
    return status


if __name__ == "__main__":
    sys.exit(main())
