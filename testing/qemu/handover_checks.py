"""What a UEFI start hands over, checked against its real peers: the
initial RAM disk against its files, the TPM's PCR 9 against the event log
the boot image copied, PCI option ROMs and command registers against the
devices QEMU was given, the frame buffer against a screendump, and a second
boot on the same variable store.  run_boot.py calls these hooks:

  --initrd PATH                 QEMU's -initrd (with --direct)
  --check-initrd FILE[,FILE]    the initrd the kernel got is these files back
                                to back: its CRC-32, its size, and the
                                configuration table that describes it
  --swtpm                       a TPM (swtpm behind tpm-crb) for this boot
  --check-tpm-initrd FILE       PCR 9 holds the load options' and this
                                initrd's tagged events, the initrd's with
                                the file's SHA-256, and the log replays to
                                the PCR value read from the TPM
  --expect-setup-rom VVVV:DDDD=FILE  a PCI option-ROM node for the device
                                whose ROM begins as the file does
  --expect-bus-master VVVV:DDDD=0|1  the device's bus-master bit
  --screendump WxH              the display shows a WxH picture (QMP
                                screendump; with --expect-status halt)
  --then-startup TEXT           after a passing boot, boot again on the same
  --then-expect FIELD=VALUE     variable store and drive with this
                                startup.nsh and these report fields
  --expect-status noboot        the firmware refuses the image: the
                                --expect-serial texts appear, no report
"""
import hashlib
import os
import subprocess
import sys
import time
import zlib

TAGGED_INITRD = 0x8F3B22EC
TAGGED_LOAD_OPTIONS = 0x8F3B22ED
EV_NO_ACTION = 3
ROM_DATA_OFFSET = 48   # of the option ROM's first byte in a PCI ROM node's data


def add_arguments(ap):
    ap.add_argument("--initrd")
    ap.add_argument("--check-initrd")
    ap.add_argument("--swtpm", action="store_true")
    ap.add_argument("--check-tpm-initrd")
    # A loader's handover entry brings no load options to measure.
    ap.add_argument("--tpm-options-events", type=int, default=1)
    ap.add_argument("--expect-setup-rom", action="append", default=[])
    ap.add_argument("--expect-bus-master", action="append", default=[])
    ap.add_argument("--screendump")
    ap.add_argument("--then-startup")
    ap.add_argument("--then-expect", action="append", default=[])
    ap.add_argument("--work", help="reuse this work folder (its variable store and drive)")


def parse_line(body, fields):
    """Takes the report lines of the hand-over; True when the line was one."""
    # Byte strings stay in hexadecimal: a report is also saved as JSON.
    words = body.split()
    if body.startswith("setup_data_node "):
        data = words[4] if len(words) > 4 else ""
        fields.setdefault("setup_nodes", []).append((int(words[2], 0), int(words[3], 0), data))
    elif body.startswith("pci "):
        fields.setdefault("pci", []).append(tuple(int(w, 0) for w in words[1:]))
    elif body.startswith("tpm_event "):
        digest = None if words[3] == "-" else words[3]
        data = words[4] if len(words) > 4 else ""
        fields.setdefault("tpm_events", []).append((int(words[1]), int(words[2], 0), digest, data))
    elif body.startswith("efi_initrd "):
        fields["efi_initrd"] = (int(words[1], 0), int(words[2], 0))
    else:
        return False
    return True


def qemu_args(args, work):
    out = []
    if args.initrd:
        out += ["-initrd", args.initrd]
    if args.swtpm:
        state = os.path.join(work, "tpm")
        os.makedirs(state, exist_ok=True)
        sock = os.path.join(work, "swtpm.sock")
        # Ends by itself when QEMU lets go of the socket.
        subprocess.Popen(["swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + state, "--terminate",
                          "--ctrl", "type=unixio,path=" + sock], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(sock):
                break
            time.sleep(0.05)
        out += ["-chardev", "socket,id=chrtpm,path=" + sock, "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-crb,tpmdev=tpm0"]
    return out


def wait_refused(args, log, deadline, proc, wait_for):
    """The firmware refuses the image: every expected text appears."""
    for text in args.expect_serial:
        if not wait_for(log, text.encode().decode("unicode_escape"), deadline, proc):
            return ["serial output never showed %r" % text]
    return []


def while_running(args, qmp, work):
    """Checks made while the machine is still up (halted after its report)."""
    if not args.screendump:
        return []
    path = os.path.join(work, "screen.ppm")
    qmp.command("screendump", filename=path)
    with open(path, "rb") as f:
        header = f.read(64).split(b"\n")
    got = "%sx%s" % tuple(header[1].decode().split()) if len(header) > 2 and header[0] == b"P6" else "no picture"
    return [] if got == args.screendump else ["the screendump is %s, expected %s" % (got, args.screendump)]


def crc32_register(data):
    """The image format's CRC-32 register: zlib's CRC without the final
    inversion."""
    return zlib.crc32(data) ^ 0xFFFFFFFF


def initrd_faults(report, files):
    data = b"".join(open(f, "rb").read() for f in files.split(","))
    faults = []
    base = int(report.get("ramdisk_image", "0"), 0)
    size = int(report.get("ramdisk_size", "0"), 0)
    if size != len(data):
        faults.append("the initrd holds %#x bytes, the files %#x" % (size, len(data)))
    if report.get("efi_initrd") != (base, size):
        faults.append("the initrd table says %s, the record (%#x, %#x)" % (report.get("efi_initrd"), base, size))
    crc = int(report.get("initrd_crc32", "-1"), 0)
    if crc != crc32_register(data):
        faults.append("the initrd's CRC-32 is %#x, the files' %#x" % (crc, crc32_register(data)))
    return faults


def tagged(event, tag):
    data = bytes.fromhex(event[3])
    return len(data) >= 8 and int.from_bytes(data[:4], "little") == tag


def tpm_faults(report, initrd_file, options_events=1):
    events = report.get("tpm_events", [])
    pcr9 = [e for e in events if e[0] == 9]
    faults = []
    initrd = [e for e in pcr9 if tagged(e, TAGGED_INITRD)]
    options = [e for e in pcr9 if tagged(e, TAGGED_LOAD_OPTIONS)]
    if len(options) != options_events:
        faults.append("%d load-options events in PCR 9, expected %d" % (len(options), options_events))
    want = hashlib.sha256(open(initrd_file, "rb").read()).digest()
    if len(initrd) != 1 or initrd[0][2] != want.hex():
        faults.append("the initrd's event in PCR 9 is %s, expected one with SHA-256 %s" %
                      ([e[2] for e in initrd], want.hex()))
    value = bytes(32)
    for e in pcr9:
        if e[1] != EV_NO_ACTION:
            value = hashlib.sha256(value + bytes.fromhex(e[2])).digest()
    read = report.get("pcr9_sha256")
    if read != value.hex():
        faults.append("PCR 9 read %s, the log replays to %s" % (read, value.hex()))
    return faults


def device_ids(spec):
    ids, _, rest = spec.partition("=")
    vendor, device = (int(v, 16) for v in ids.split(":"))
    return vendor, device, rest


def setup_rom_faults(report, spec):
    vendor, device, path = device_ids(spec)
    want = open(path, "rb").read()
    for kind, length, hex_data in report.get("setup_nodes", []):
        data = bytes.fromhex(hex_data)
        if kind == 3 and int.from_bytes(data[0:2], "little") == vendor and int.from_bytes(data[2:4], "little") == device:
            shown = data[ROM_DATA_OFFSET:]
            if length != ROM_DATA_OFFSET + len(want) or shown != want[:len(shown)]:
                return ["the ROM node of %04x:%04x (%d bytes, %s...) is not the file's (%d bytes, %s...)" %
                        (vendor, device, length - ROM_DATA_OFFSET, shown.hex(), len(want), want[:16].hex())]
            return []
    return ["no PCI ROM node for %04x:%04x" % (vendor, device)]


def bus_master_faults(report, spec):
    vendor, device, want = device_ids(spec)
    found = [p for p in report.get("pci", []) if p[1] == vendor and p[2] == device]
    if not found:
        return ["no PCI device %04x:%04x in the report" % (vendor, device)]
    return ["%04x:%04x at %#x has bus mastering %s" % (vendor, device, p[0], "on" if p[4] & 4 else "off")
            for p in found if bool(p[4] & 4) != (want == "1")]


def faults(args, report, serial):
    out = []
    if args.expect_status == "noboot" and "PROBE:BEGIN" in serial:
        out.append("the firmware started the image")
    if args.check_initrd:
        out += initrd_faults(report, args.check_initrd)
    if args.check_tpm_initrd:
        out += tpm_faults(report, args.check_tpm_initrd, args.tpm_options_events)
    for spec in args.expect_setup_rom:
        out += setup_rom_faults(report, spec)
    for spec in args.expect_bus_master:
        out += bus_master_faults(report, spec)
    return out


def next_boot(args, argv, work):
    """The second boot: same variable store and drive, its own startup.nsh
    and expectations.  Its exit status."""
    keep = []
    skip = {"--then-startup", "--then-expect", "--expect", "--startup", "--work"}
    it = iter(argv)
    for a in it:
        if a.split("=", 1)[0] in skip:
            if "=" not in a:
                next(it, None)
            continue
        keep.append(a)
    keep += ["--work", work, "--startup", args.then_startup]
    for e in args.then_expect:
        keep += ["--expect", e]
    print("run_boot: first boot passed; booting again on the same variable store")
    return subprocess.call([sys.executable, os.path.join(os.path.dirname(__file__), "run_boot.py")] + keep)
