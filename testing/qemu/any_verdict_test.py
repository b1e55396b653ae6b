#!/usr/bin/env python3
"""The verdict of a boot that may end in any way (run_boot.py's "any"), on
the ends that the boot tests do not reach with a real machine, its match
against an expected verdict, and the reading of TAVIK_TIME_SCALE."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_boot import EXIT_FAIL, EXIT_OK, any_verdict, time_scale, verdict_fault  # noqa: E402

HALT = " -- System halted"
GRUB = "\x1b[H\x1b[J  Booting `tavik probe'\r\n\r\n"
# (how QEMU ended, serial output, handover marker, passed, text of the verdict)
CASES = [
    (EXIT_OK, "PROBE:BEGIN v1\nPROBE:END status=ok\n", None, True, "the probe reported success"),
    (EXIT_FAIL, "PROBE:BEGIN v1\nPROBE:END status=relocs\n", None, False, "the probe reported a failure"),
    (0, "PROBE:BEGIN v1\nPROBE:phys_base=0x1000000\n", None, False,
     "the machine reset before the probe's report ended"),
    ("running", GRUB + "hello from a user's kernel\r\n", "Booting", True,
     "the kernel reported; then the machine still ran at the time limit"),
    ("running", GRUB + "\x1b[2J\r\n", "Booting", False,
     "the machine still ran at the time limit without a report from the kernel"),
    ("halted", GRUB + "\r\n\r\nKernel is not a valid ELF file\r\n\r\n" + HALT, "Booting", False,
     "the boot image halted: Kernel is not a valid ELF file"),
    ("halted", "error: file `/boot/bootimage.img' not found.\r\n", "Booting", False,
     "the machine halted without a report from the kernel"),
    (1, "", None, False, "QEMU exited with status 1 without a report from the kernel"),
]


# TAVIK_TIME_SCALE at run time, the scale ctest's limits were configured
# with (None outside ctest): the factor it gives every time limit, None where
# it is refused.
SCALES = [(None, None, 1), ("", None, 1), ("1", None, 1), ("3", None, 3), ("12", None, 12), ("0", None, None),
          ("-2", None, None), ("1.5", None, None), ("x", None, None), (" 2", None, None),
          (None, "1", 1), (None, "3", 3), ("", "3", 3), ("3", "3", 3),
          ("4", "3", None), ("2", "3", None), ("1", "3", None), ("3", "1", None), ("x", "3", None)]


def set_variable(name, text):
    if text is None:
        os.environ.pop(name, None)
    else:
        os.environ[name] = text


def scale_failures():
    failures = 0
    for text, configured, want in SCALES:
        set_variable("TAVIK_TIME_SCALE", text)
        set_variable("TAVIK_CONFIGURED_TIME_SCALE", configured)
        why = ""
        try:
            got = time_scale()
        except SystemExit as e:
            got, why = None, str(e.code)
        if got != want:
            print("FAIL: TAVIK_TIME_SCALE=%r configured %r gave %r, expected %r" % (text, configured, got, want))
            failures += 1
        # A whole number that differs from ctest's names the one command
        # that configures and runs with it.
        if want is None and configured and text.isdigit() and "`TAVIK_TIME_SCALE=%s make test`" % text not in why:
            print("FAIL: TAVIK_TIME_SCALE=%r configured %r: the refusal %r names no command" % (text, configured, why))
            failures += 1
    set_variable("TAVIK_TIME_SCALE", None)
    set_variable("TAVIK_CONFIGURED_TIME_SCALE", None)
    return failures


# An expected "any" verdict: (passed, text of the verdict, expected, holds).
VERDICTS = [
    (True, "the probe reported success", "pass:the probe reported success", True),
    (True, "the kernel reported; then the machine reset", "pass:the kernel reported", True),
    (False, "the machine reset without a report from the kernel", "fail:the machine reset", True),
    (False, "the machine reset without a report from the kernel", "pass:the machine reset", False),
    (True, "the probe reported success", "fail:the probe reported success", False),
    (False, "the machine halted without a report from the kernel", "fail:the machine reset", False),
    (False, "the boot image halted: Input is not in the ZSTD format (wrong magic bytes)",
     "fail:the boot image halted: Input is not in the ZSTD format", True),
    (False, "the boot image halted: Kernel is not a valid ELF file",
     "fail:the boot image halted: Input is not in the ZSTD format", False),
]


def verdict_failures():
    failures = 0
    for passed, text, expected, holds in VERDICTS:
        fault = verdict_fault(passed, text, expected)
        if (fault is None) != holds:
            print("FAIL: verdict %r %r against %r: %r" % (passed, text, expected, fault))
            failures += 1
    return failures


def main():
    failures = scale_failures() + verdict_failures()
    for ended, serial, marker, passed, text in CASES:
        got = any_verdict(ended, serial, marker, HALT)
        if got != (passed, text):
            print("FAIL: %r ended %r: got %r, expected %r" % (serial, ended, got, (passed, text)))
            failures += 1
    print("pass" if not failures else "%d failures" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
