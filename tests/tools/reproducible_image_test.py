#!/usr/bin/env python3
"""The same kernel and sources give the same image bytes.

Builds the image a second time, from scratch in a build tree of its own, the
way a user does it (`make configure KERNEL=...`, with the kernel in a folder
whose name holds a blank and a quote), and compares it byte for byte with the image of the
main build around the same kernel.  The image's own code is compiled and
linked anew; the host tools of the main build are run as they are, like the
compiler.

usage: reproducible_image_test.py SOURCE_DIR MAIN_BUILD_DIR SCRATCH_DIR KERNEL_ELF IMAGE
"""
import os
import shutil
import subprocess
import sys


def main():
    source, main_build, scratch, kernel, image = sys.argv[1:6]
    shutil.rmtree(scratch, ignore_errors=True)
    kernel_dir = os.path.join(scratch, "a kernel's dir")
    os.makedirs(kernel_dir)
    # The file keeps its name: the version string names the kernel after it.
    user_kernel = os.path.join(kernel_dir, os.path.basename(kernel))
    shutil.copyfile(kernel, user_kernel)
    build = os.path.join(scratch, "build")
    # Run as from a shell, not from inside the make that may have started
    # this test.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    env["TAVIK_HOST_TOOLS_DIR"] = main_build
    steps = [["make", "-C", source, "configure", "BUILD=" + build, "KERNEL=" + user_kernel],
             ["ninja", "-C", build, "-j2", "bootimage_image"]]
    for cmd in steps:
        p = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if p.returncode:
            print(p.stdout[-4000:])
            print("FAIL: %s exited with %d" % (" ".join(cmd), p.returncode))
            return 1
    first = open(image, "rb").read()
    second = open(os.path.join(build, "bootimage", "bootimage.img"), "rb").read()
    if first == second:
        print("pass: %d bytes, identical" % len(first))
        shutil.rmtree(scratch, ignore_errors=True)
        return 0
    diff = [i for i in range(min(len(first), len(second))) if first[i] != second[i]]
    print("FAIL: the two builds differ: %d and %d bytes, %d differing bytes, first at %s" %
          (len(first), len(second), len(diff), ", ".join(hex(d) for d in diff[:8])))
    for i in diff[:1]:
        print("  first:  %s" % first[i:i + 16].hex(" "))
        print("  second: %s" % second[i:i + 16].hex(" "))
    dates = [os.path.join(b, "bootimage", "generated", "build_date.h") for b in (main_build, build)]
    texts = [open(d).read().strip() if os.path.exists(d) else "(none)" for d in dates]
    if texts[0] != texts[1]:
        print("  the dates differ (%s / %s): was the main build made before the last commit?" % tuple(texts))
    return 1


if __name__ == "__main__":
    sys.exit(main())
