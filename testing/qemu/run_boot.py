#!/usr/bin/env python3
"""Boots the image under QEMU (TCG) and checks what came out.

The serial port goes to a log file, the isa-debug-exit device ends the run
with the probe's verdict, QMP serves NMI injection, CPU state and reads of
the VGA text screen.  One call is one boot test; its files are kept in a
folder of its own, removed when it passes.  TAVIK_TIME_SCALE (a whole
number) multiplies --timeout (see time_scale for runs under ctest).  The
checks are options:

  --expect-status ok|fail|halt|any  the probe's verdict (ok/fail), a halt
                                that leaves QEMU running and not reset, or
                                any end that follows the kernel's report
                                (what `make run` accepts; see any_verdict)
  --handover-marker TEXT        with "any": serial output after the line
                                that holds TEXT comes from the kernel
  --expect-verdict pass|fail:TEXT  with "any": the run passes when the
                                verdict is that one, TEXT the start of its
                                text (a failed boot as the expected outcome)
  --expect FIELD=VALUE          a field of the probe's report (numbers
                                compare by value)
  --expect-at-least FIELD=VALUE a numeric field of the report, at least
  --expect-at-most FIELD=VALUE  a numeric field of the report, at most
  --symbols ELF                 in the three above and in --append's
                                NAME=VALUE words, {NAME} in VALUE stands for
                                the value of NAME in ELF's symbol table, and
                                terms joined by + are added
  --expect-serial TEXT          TEXT appears on the serial port
  --expect-vga TEXT             TEXT appears on the VGA text screen
  --silent-after-marker         nothing reaches the serial port after the
                                line that holds the halt marker
  --nmi N                       inject N NMIs once the marker appeared
  --keys SCRIPT                 drive the machine through QMP, steps separated
                                by '|': vga:TEXT waits until the VGA text
                                screen shows TEXT, novga:TEXT until it no
                                longer does, save keeps the screen,
                                key:NAME presses a key (QEMU's key names),
                                type:TEXT types letters, digits and spaces
  --expect-screen-kept TEXT     once halted, the screen holds the rows that
                                the saved screen held above the row with
                                TEXT, and blank rows from there on
  --e820-like-loader            the report's memory map equals the one the
                                firmware gives our Multiboot test loader
  --disk SIGNATURE:MIB          an IDE disk of MIB MiB whose first sector
                                holds the disk signature and the boot mark
  --peer COMMAND                a program that runs beside QEMU (a network
                                peer, say) and must end with status 0
  --reboot-while FIELD=VALUE    boot again (up to 4 boots in all) while the
                                probe's report holds FIELD=VALUE: a draw of
                                the randomised placement that cannot show
                                what the test is about

UEFI boots (--firmware ovmf, ovmf-secboot or ovmf-ia32, 32-bit firmware;
each boot with a private copy of the variable store):
  --fat-file PATH[=NAME]        a file on a FAT drive (vvfat) the firmware sees
  --startup TEXT                the drive's startup.nsh (UTF-16), which the
                                firmware's shell runs
  --boot-entry NAME             before the boot proper, a shell run adds a
                                Boot#### entry for the drive's file NAME;
                                the firmware's boot order starts with them in
                                the order given
  --boots N --differ FIELD      N boots (in parallel), each checked; FIELD
                                must take at least two values among them
  --expect-no-serial TEXT       TEXT does not appear on the serial port
  --check-efi-handover          the firmware map in efi_info is the installed
                                memory-map table, and the memory table is
                                its conversion
  --check-efi-placement         the kernel lies at an allowed 16 MiB slot of
                                the firmware map; with "nokaslr", the first
  --check-efi-below-4g          on 32-bit firmware: what the stub allocated
                                and hands over lies below 4 GiB, in a machine
                                with memory above it
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import handover_checks as handover

def time_scale():
    """TAVIK_TIME_SCALE, a whole number that multiplies every time limit
    (1 when unset), for slow or busy machines.  Under ctest, whose own
    limits CMake scaled when it configured the build (it hands that scale
    over as TAVIK_CONFIGURED_TIME_SCALE), an unset variable means that
    scale and another one is refused: with a larger one ctest would end the
    boot first, and the runner's report would be lost."""
    configured = os.environ.get("TAVIK_CONFIGURED_TIME_SCALE", "")
    text = os.environ.get("TAVIK_TIME_SCALE", "") or configured or "1"
    if not re.fullmatch(r"[1-9][0-9]*", text):
        sys.exit("run_boot: TAVIK_TIME_SCALE is %r, not a whole number of at least 1" % text)
    if configured and int(text) != int(configured):
        sys.exit("run_boot: TAVIK_TIME_SCALE is %s, but ctest's own time limits were set for %s when the build "
                 "was configured; run `TAVIK_TIME_SCALE=%s make test`, which configures and tests with one value"
                 % (text, configured, text))
    return int(text)


EXIT_OK = (0x10 << 1) | 1
EXIT_FAIL = (0x11 << 1) | 1
MAX_BOOTS = 4


def parse_report(text):
    fields = {}
    e820 = []
    efi_map = []
    efi_tables = []
    for line in text.splitlines():
        line = line.rstrip("\r")
        if not line.startswith("PROBE:"):
            continue
        body = line[len("PROBE:"):]
        if body.startswith("e820 "):
            e820.append(tuple(body.split()[1:]))
        elif body.startswith("efi_desc "):
            efi_map.append(tuple(int(v, 0) for v in body.split()[1:]))
        elif body.startswith("efi_table "):
            guid, addr = body.split()[1:]
            efi_tables.append((guid, int(addr, 0)))
        elif body.startswith("efi_memmap_table "):
            fields["efi_memmap_table"] = tuple(int(v, 0) for v in body.split()[1:])
        elif handover.parse_line(body, fields):
            pass
        elif body.startswith("cmdline="):
            fields["cmdline"] = body[len("cmdline="):].strip('"')
        elif body.startswith("relocs "):
            for kv in body.split()[1:]:
                k, v = kv.split("=")
                fields["relocs_" + k] = v
        elif body.startswith("END "):
            for kv in body.split()[1:]:
                k, v = kv.split("=", 1)
                fields[k] = v
        elif "=" in body:
            k, v = body.split("=", 1)
            fields[k] = v
    fields["e820"] = e820
    fields["efi_map"] = efi_map
    fields["efi_tables"] = efi_tables
    return fields


MiB16 = 1 << 24
MiB2 = 1 << 21
KERNEL_PHYS_BASE = 0x1000000


def parse_size(text):
    """A size as the command line writes it: a number with an optional
    K/M/G/T suffix."""
    m = re.match(r"(0x[0-9a-fA-F]+|\d+)([KMGTkmgt]?)", text)
    if not m:
        return None, text
    v = int(m.group(1), 0)
    v <<= {"": 0, "k": 10, "m": 20, "g": 30, "t": 40}[m.group(2).lower()]
    return v, text[m.end():]


def placement_faults(report, image_path, load):
    """Checks the chosen addresses against the allowed set, worked out by
    brute force from the rules: every 16 MiB-aligned position from the
    minimum whose whole buffer lies in one usable e820 entry, below the
    limit, clear of the running image and of the memmap holes; a virtual
    offset from 16 MiB whose end stays below 1 GiB.  Exact on layouts whose
    usable entries are disjoint."""
    with open(image_path, "rb") as f:
        img = f.read()
    u32 = lambda off: int.from_bytes(img[off:off + 4], "little")
    pm = (img[0x1F1] + 1) * 512
    payload_offset, payload_length, init_size = u32(0x248), u32(0x24C), u32(0x260)
    unpacked = u32(pm + payload_offset + payload_length - 4)
    image_mem = u32(0x58 + 56) - pm
    footprint = int(report["footprint"], 0)
    size = (max(unpacked, footprint) + MiB2 - 1) // MiB2 * MiB2
    align = u32(0x230)
    t = max((load + align - 1) // align * align, 0x1000000)
    b = t + init_size - image_mem
    avoid = [(b + payload_offset, t + init_size - (b + payload_offset))]
    limit = 1 << 46
    for word in report.get("cmdline", "").split():
        if word.startswith("memmap="):
            for item in word[len("memmap="):].split(","):
                sz, rest = parse_size(item)
                if sz is None:
                    break
                if rest[:1] in ("$", "#", "!"):
                    start, _ = parse_size(rest[1:])
                    if start:
                        avoid.append((start, sz))
                        continue
                if rest[:1] != "@" and sz and sz < limit:
                    limit = sz
        elif word.startswith("mem="):
            sz, _ = parse_size(word[4:])
            if sz and sz < limit:
                limit = sz
    minimum = (min(t, 512 << 20) + MiB16 - 1) // MiB16 * MiB16
    ram = [(int(a, 0), int(s, 0)) for a, s, ty in report["e820"] if ty == "1"]

    def allowed(p):
        if p % MiB16 or p < minimum or p + size > limit:
            return False
        if not any(a <= p and p + size <= a + s for a, s in ram):
            return False
        return not any(st < p + size and p < st + sz for st, sz in avoid)

    faults = []
    phys = int(report["phys_base"], 0)
    nokaslr = "nokaslr" in report.get("cmdline", "").split()
    if nokaslr:
        if phys != t:
            faults.append("with nokaslr the kernel is at %#x, not at the output address %#x" % (phys, t))
    else:
        candidates = [p for a, s in ram for p in range((max(a, minimum) + MiB16 - 1) // MiB16 * MiB16, a + s, MiB16)
                      if allowed(p)]
        if not candidates and phys != t:
            faults.append("no position was allowed, yet the kernel is not at the output address")
        elif candidates and phys not in candidates:
            faults.append("physical base %#x is not among the %d allowed positions" % (phys, len(candidates)))
    virt = int(report["virt_delta"], 0) + KERNEL_PHYS_BASE
    n = (0x3F000000 - size) // MiB16 + 1
    if nokaslr:
        if virt != KERNEL_PHYS_BASE:
            faults.append("with nokaslr the virtual base moved")
    elif virt % MiB16 or not (MiB16 <= virt <= (n - 1) * MiB16 + MiB16):
        faults.append("virtual offset %#x is outside the window (%d values)" % (virt, n))
    return faults


# ---- UEFI ----

OVMF = {
    "ovmf": ("/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd", []),
    "ovmf-secboot": ("/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd", "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd",
                     ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"]),
    # 32-bit firmware (mixed mode): built for SMM, so q35 with SMM and the
    # flash locked; no keys are enrolled, so Secure Boot stays off.
    "ovmf-ia32": ("/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd", "/usr/share/OVMF/OVMF32_VARS_4M.fd",
                  ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"]),
}
EL32 = "0x32334c45"
FOUR_GIB = 1 << 32
MEMMAP_TABLE_GUID = "800f683f-d08b-423a-a293-965c3c6fe2b4"
EFI_CONVENTIONAL = 7
EFI_MEMORY_MORE_RELIABLE = 0x10000
EFI_MEMORY_SP = 0x40000
EFI_MEMORY_HOT_PLUGGABLE = 0x100000


def firmware_args(args, work):
    """The firmware's flash (code, and a private copy of the variable store
    that lives as long as the work folder) and its FAT drive."""
    if args.firmware == "bios":
        return []
    code, store, extra = OVMF[args.firmware]
    vars_copy = os.path.join(work, "vars.fd")
    if not os.path.exists(vars_copy):
        shutil.copy(store, vars_copy)
    out = ["-drive", "if=pflash,format=raw,readonly=on,file=" + code,
           "-drive", "if=pflash,format=raw,file=" + vars_copy] + extra
    if args.fat_file or args.startup or args.boot_entry:
        # Read-only, which only a virtio disk offers for a folder.
        out += ["-drive", "file=fat:%s,format=raw,if=virtio,readonly=on" % fat_folder(args, work)]
    return out


def fat_folder(args, work):
    folder = os.path.join(work, "fat")
    if not os.path.isdir(folder):
        os.makedirs(folder)
        for spec in args.fat_file:
            path, _, name = spec.partition("=")
            target = os.path.join(folder, name or os.path.basename(path))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy(path, target)
    return folder


def write_startup(folder, text):
    path = os.path.join(folder, "startup.nsh")
    if text is None:
        if os.path.exists(path):
            os.remove(path)
        return
    # UTF-16 with its byte-order mark: the shell then reads any character.
    with open(path, "wb") as f:
        f.write(b"\xff\xfe" + text.replace("\n", "\r\n").encode("utf-16-le", "surrogatepass"))


def add_boot_entries(args, work, base_cmd):
    """A first boot into the firmware's shell adds the Boot#### entries and
    powers off; the variable store keeps them for the boot proper."""
    folder = fat_folder(args, work)
    lines = ['bcfg boot add 0 fs0:\\%s "tavik %d"' % (name, i) for i, name in reversed(list(enumerate(args.boot_entry)))]
    write_startup(folder, "\n".join(lines + ["reset -s", ""]))
    log = os.path.join(work, "prepare.log")
    cmd = base_cmd(log) + firmware_args(args, work)
    try:
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=args.timeout)
    except subprocess.TimeoutExpired:
        return "the shell run that adds the boot entries did not power off"
    write_startup(folder, args.startup)
    return None


def e820_of_efi_map(efi_map, honour_sp):
    """The memory table the firmware map converts to: types by the table of
    the conversion, neighbours of one type merged, unknown types skipped."""
    def kind(t, attribute):
        if t in (0, 5, 6, 11, 12, 13):
            return 2
        if t in (1, 2, 3, 4, 7):
            return 0xEFFFFFFF if honour_sp and attribute & EFI_MEMORY_SP else 1
        return {8: 5, 9: 3, 10: 4, 14: 7, 15: 1}.get(t)
    out = []
    for t, addr, pages, attribute in efi_map:
        k = kind(t, attribute)
        if k is None:
            continue
        if out and out[-1][2] == k and out[-1][0] + out[-1][1] == addr:
            out[-1][1] += pages * 4096
        else:
            out.append([addr, pages * 4096, k])
    return [tuple(e) for e in out]


def efi_handover_faults(report):
    faults = []
    if report.get("efi_loader_signature") not in ("0x34364c45", "0x32334c45"):
        return ["efi_info carries no UEFI loader signature"]
    tables = [a for g, a in report["efi_tables"] if g == MEMMAP_TABLE_GUID]
    if len(tables) != 1 or "efi_memmap_table" not in report:
        return ["the memory-map table is not installed once"]
    table, map_size, desc_size = report["efi_memmap_table"]
    if int(report["efi_memmap"], 0) != table + 0x28:
        faults.append("efi_memmap %s is not the installed table's map at %#x" % (report["efi_memmap"], table + 0x28))
    if int(report["efi_memmap_size"], 0) != map_size or int(report["efi_memdesc_size"], 0) != desc_size:
        faults.append("efi_info's map size and stride differ from the table's (%#x, %#x)" % (map_size, desc_size))
    if len(report["efi_map"]) * desc_size != map_size:
        faults.append("the probe read %d descriptors from a map of %#x bytes" % (len(report["efi_map"]), map_size))
    honour_sp = not any(w.startswith("efi=") and "nosoftreserve" in w[4:].split(",")
                        for w in report.get("cmdline", "").split())
    want = e820_of_efi_map(report["efi_map"], honour_sp)
    got = [(int(a, 0), int(sz, 0), int(t)) for a, sz, t in report["e820"]]
    if len(want) <= 128 and got != want:
        faults.append("the memory table is not the firmware map's conversion: %s != %s" % (got, want))
    return faults


def efi_placement_faults(report, image_path):
    """The kernel's slot against the firmware map it leaves behind: every
    16 MiB-aligned position from 16 MiB whose buffer lies in free memory
    (conventional, not hot-pluggable, not soft-reserved, or the kernel's
    own buffer, free when it was chosen).  With "nokaslr" the first of them
    in map order."""
    with open(image_path, "rb") as f:
        img = f.read()
    u32 = lambda off: int.from_bytes(img[off:off + 4], "little")
    pm = (img[0x1F1] + 1) * 512
    unpacked = u32(pm + u32(0x248) + u32(0x24C) - 4)
    size = (max(unpacked, int(report["footprint"], 0)) + MiB2 - 1) // MiB2 * MiB2
    phys = int(report["phys_base"], 0)
    runs = []   # free stretches in map order, neighbours joined
    for t, addr, pages, attribute in report["efi_map"]:
        end = addr + pages * 4096
        free = [(addr, end)] if t == EFI_CONVENTIONAL and not attribute & (EFI_MEMORY_HOT_PLUGGABLE | EFI_MEMORY_SP) \
            else [(max(addr, phys), min(end, phys + size))] if addr < phys + size and phys < end else []
        for a, e in free:
            if runs and runs[-1][1] == a:
                runs[-1][1] = e
            else:
                runs.append([a, e])
    # 32-bit firmware: the whole buffer below 4 GiB.
    top = FOUR_GIB if report.get("efi_loader_signature") == EL32 else 1 << 64
    slots = [p for a, e in runs for p in range(max(a + MiB16 - 1, 2 * MiB16 - 1) // MiB16 * MiB16, e, MiB16)
             if p + size <= min(e, top)]
    faults = []
    if phys % MiB16:
        faults.append("the kernel at %#x is not 16 MiB-aligned" % phys)
    if "nokaslr" in report.get("cmdline", "").split():
        if not slots or phys != slots[0]:
            faults.append("with nokaslr the kernel is at %#x, not at the first slot %s" %
                          (phys, hex(slots[0]) if slots else "(none)"))
    elif phys not in slots:
        faults.append("the kernel at %#x is not at one of the %d free slots" % (phys, len(slots)))
    return faults


def efi_below_4g_faults(report):
    """On 32-bit firmware: the kernel, the record, the command line, the
    initial RAM disk, the firmware map handed over and every loader
    allocation left in that map lie below 4 GiB.  Proves something only
    where the firmware also offered memory above 4 GiB."""
    if report.get("efi_loader_signature") != EL32:
        return ["efi_info does not read \"EL32\""]
    faults = []
    if not any(addr + pages * 4096 > FOUR_GIB for t, addr, pages, _ in report["efi_map"] if t == EFI_CONVENTIONAL):
        faults.append("the firmware offered no memory above 4 GiB: nothing to avoid")
    num = lambda k: int(report.get(k, "0"), 0)
    spans = [("the kernel", num("phys_base"), num("footprint")), ("boot_params", num("boot_params"), 4096),
             ("the firmware map", num("efi_memmap"), num("efi_memmap_size")),
             ("the initial RAM disk", num("ramdisk_image"), num("ramdisk_size"))]
    spans += [("loader memory (type %d)" % t, addr, pages * 4096) for t, addr, pages, _ in report["efi_map"]
              if t in (1, 2)]
    for what, addr, size in spans:
        if addr + size > FOUR_GIB:
            faults.append("%s at %#x (%#x bytes) reaches above 4 GiB" % (what, addr, size))
    if num("ext_cmd_line_ptr"):
        faults.append("the command line lies above 4 GiB")
    return faults


def several_boots(args):
    """Runs the boot args.boots times at once, each with its own checks,
    and checks that the field args.differ takes several values."""
    argv = [a for a in sys.argv[1:]]
    for flag in ("--boots", "--differ"):
        while flag in argv:
            i = argv.index(flag)
            del argv[i:i + 2]
    work = tempfile.mkdtemp(prefix="tavik-boots-")
    results = [None] * args.boots

    def one(i):
        report_file = os.path.join(work, "report%d.json" % i)
        p = subprocess.run([sys.executable, sys.argv[0]] + argv + ["--save-report", report_file],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        results[i] = (p.returncode, p.stdout, report_file)
    threads = [threading.Thread(target=one, args=(i,)) for i in range(args.boots)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    values = []
    failed = False
    for i, (rc, out, report_file) in enumerate(results):
        if rc != 0:
            failed = True
            sys.stdout.write("run_boot: boot %d of %d failed:\n%s" % (i + 1, args.boots, out))
            continue
        with open(report_file) as f:
            values.append(json.load(f).get(args.differ))
    shutil.rmtree(work, ignore_errors=True)
    if failed:
        return 1
    if args.differ and len(set(values)) < 2:
        print("run_boot: FAIL: %s took the one value %s in %d boots" % (args.differ, values[0], args.boots))
        return 1
    print("run_boot: pass (%d boots, %s: %s)" % (args.boots, args.differ, ", ".join(map(str, values))))
    return 0


def with_symbols(expectation, elf):
    """FIELD=VALUE with the symbols of elf put in for {NAME} in VALUE."""
    field, value = expectation.split("=", 1)
    if "{" not in value:
        return expectation
    out = subprocess.run(["nm", elf], capture_output=True, text=True, check=True).stdout
    symbols = {w[2]: int(w[0], 16) for w in map(str.split, out.splitlines()) if len(w) == 3}
    terms = [re.sub(r"\{(\w+)\}", lambda m: str(symbols[m.group(1)]), t) for t in value.split("+")]
    return "%s=%#x" % (field, sum(int(t, 0) for t in terms))


def same_value(got, want):
    try:
        return int(got, 0) == int(want, 0)
    except (TypeError, ValueError):
        return got == want


class Qmp:
    def __init__(self, path, deadline):
        self.sock = None
        while time.time() < deadline:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                self.sock = s
                break
            except OSError:
                time.sleep(0.05)
        if not self.sock:
            raise RuntimeError("QMP socket did not open")
        self.file = self.sock.makefile("rw")
        self.file.readline()
        self.command("qmp_capabilities")

    def command(self, name, **args):
        self.file.write(json.dumps({"execute": name, "arguments": args}) + "\n")
        self.file.flush()
        while True:
            reply = json.loads(self.file.readline())
            if "return" in reply or "error" in reply:
                return reply

    def hmp(self, line):
        return self.command("human-monitor-command", **{"command-line": line}).get("return", "")


def halted_state(qmp, tries=8):
    """None when the processor sits on a HLT (RIP stays just past an F4
    byte), else what was seen instead.  A halt with interrupts enabled
    wakes for the firmware's timer now and then, so a pair of looks that
    lands in its handler is tried again."""
    why = "no register dump"
    for _ in range(tries):
        rips = []
        for _ in range(2):
            regs = qmp.hmp("info registers")
            m = re.search(r"[RE]IP=([0-9a-f]+)", regs)
            cs = re.search(r"CS =[0-9a-f]+ ([0-9a-f]+)", regs)
            if not m or not cs:
                return "no register dump"
            # The code segment's base counts in real mode; it is 0 elsewhere.
            rips.append(int(cs.group(1), 16) + int(m.group(1), 16))
            time.sleep(0.2)
        if rips[0] != rips[1]:
            why = "the processor is still running (at %#x then %#x)" % tuple(rips)
            continue
        byte = qmp.hmp("xp /1bx %#x" % (rips[0] - 1))
        if "0xf4" in byte:
            return None
        why = "the processor is stopped at %#x, not after a HLT: %s" % (rips[0], byte.strip())
    return why


def any_verdict(ended, serial, handover_marker, halt_marker):
    """What a boot that may end in any way amounts to, as (passed, text).  It
    passes when the kernel reported: the probe's report is its own, ended by
    its verdict; another kernel's is whatever it printed after the loader
    handed over, unless the boot image halted on a message of its own.
    ended is the QEMU exit status, "halted" or "running"."""
    if ended == EXIT_OK:
        return True, "the probe reported success"
    if ended == EXIT_FAIL:
        return False, "the probe reported a failure"
    what = {"halted": "the machine halted", "running": "the machine still ran at the time limit",
            0: "the machine reset"}.get(ended, "QEMU exited with status %s" % ended)
    if halt_marker in serial:
        lines = [l.strip() for l in serial.split(halt_marker)[0].splitlines() if l.strip()]
        return False, "the boot image halted: %s" % (lines[-1] if lines else "(no message)")
    if "PROBE:BEGIN" in serial:
        return False, "%s before the probe's report ended" % what
    after = serial
    if handover_marker is not None:
        after = serial.split(handover_marker, 1)[1].partition("\n")[2] if handover_marker in serial else ""
    if re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\s", "", after):
        return True, "the kernel reported; then %s" % what
    return False, "%s without a report from the kernel" % what


def verdict_fault(passed, text, expected):
    """None when an "any" verdict is the expected one, written
    "pass:TEXT" or "fail:TEXT" with TEXT the start of the verdict's text;
    else what differs.  A run whose expected verdict is a failure then
    passes, and its files go as any passing run's do."""
    kind, _, start = expected.partition(":")
    got = "pass" if passed else "fail"
    if kind == got and text.startswith(start):
        return None
    return "the verdict is %s: %s; expected %s" % (got, text, expected)


def read_screen(qmp, work, rows=25):
    """The VGA text screen's 80-column rows, as raw cells."""
    dump = os.path.join(work, "vga.bin")
    qmp.command("pmemsave", val=0xB8000, size=80 * rows * 2, filename=dump)
    with open(dump, "rb") as f:
        cells = f.read()
    return [cells[r * 160:(r + 1) * 160] for r in range(rows)]


def screen_text(rows):
    return "\n".join(row[0::2].decode("latin-1").rstrip() for row in rows)


KEY_NAMES = {" ": "spc"}


def run_keys(qmp, script, work, deadline, proc):
    """Runs a --keys script; answers the saved screen and the failures."""
    saved, failures = None, []
    for step in script.split("|"):
        kind, _, arg = step.partition(":")
        if kind in ("vga", "novga"):
            while (arg in screen_text(read_screen(qmp, work))) != (kind == "vga"):
                if time.time() > deadline or proc.poll() is not None:
                    failures.append("the screen never %s %r" % ("showed" if kind == "vga" else "lost", arg))
                    return saved, failures
                time.sleep(0.1)
        elif kind == "save":
            saved = read_screen(qmp, work)
        elif kind in ("key", "type"):
            for name in [arg] if kind == "key" else [KEY_NAMES.get(c, c) for c in arg]:
                qmp.command("send-key", keys=[{"type": "qcode", "data": name}])
                time.sleep(0.15)
        else:
            failures.append("unknown step %r" % step)
    return saved, failures


def screen_kept(saved, now, marker):
    """What differs between a screen saved when marker showed (at the row
    where the saved screen was cut) and the screen now."""
    cut = next((r for r, row in enumerate(saved) if marker in row[0::2].decode("latin-1")), None)
    if cut is None:
        return ["the saved screen lacks %r" % marker]
    faults = []
    for r, row in enumerate(now):
        want = saved[r] if r < cut else b"\x20\x07" * 80
        if row != want:
            faults.append("screen row %d is %r, expected %r" % (r, row[0::2].decode("latin-1").rstrip(),
                                                              want[0::2].decode("latin-1").rstrip()))
    return faults


def make_disk(work, index, spec):
    """A raw disk image with a disk signature and the boot mark."""
    sig, _, mib = spec.partition(":")
    path = os.path.join(work, "disk%d.img" % index)
    with open(path, "wb") as f:
        f.truncate(int(mib or "1") << 20)
        f.seek(440)
        f.write(int(sig, 0).to_bytes(4, "little"))
        f.seek(510)
        f.write(b"\x55\xaa")
    return ["-drive", "file=%s,format=raw,if=ide,index=%d" % (path, index)]


def loader_e820(args, work):
    """The memory map the firmware gives our Multiboot test loader."""
    log = os.path.join(work, "loader.log")
    cmd = [args.qemu, "-accel", "tcg", "-cpu", "qemu64", "-m", args.memory, "-display", "none", "-no-reboot",
           "-nic", "none", "-serial", "file:" + log, "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-kernel", args.loader, "-initrd", args.image, "-append", "entry=32 --"]
    if args.bios:
        cmd += ["-bios", args.bios]
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=args.timeout)
    with open(log, "rb") as f:
        return parse_report(f.read().decode("latin-1"))["e820"]


def wait_for(log, text, deadline, proc):
    while time.time() < deadline:
        if os.path.exists(log):
            with open(log, "rb") as f:
                if text.encode() in f.read():
                    return True
        if proc.poll() is not None:
            return False
        time.sleep(0.05)
    return False


def free_udp_ports(n):
    """Ports the system has just handed out and taken back."""
    socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(n)]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def main(boot_index=1):
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--loader", help="Multiboot test loader; the image is its module")
    ap.add_argument("--iso", help="boot this CD image instead")
    ap.add_argument("--direct", action="store_true",
                    help="hand the image to the firmware's own loader (-kernel)")
    ap.add_argument("--append", default="")
    ap.add_argument("--memory", default="512M")
    ap.add_argument("--cpu", default="qemu64")
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--expect-status", default="ok")
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--expect-at-least", action="append", default=[])
    ap.add_argument("--expect-at-most", action="append", default=[])
    ap.add_argument("--symbols", help="ELF whose symbols {NAME} in expected values stand for")
    ap.add_argument("--expect-serial", action="append", default=[])
    ap.add_argument("--expect-vga", action="append", default=[])
    ap.add_argument("--nmi", type=int, default=0)
    ap.add_argument("--keys")
    ap.add_argument("--expect-screen-kept")
    ap.add_argument("--e820-like-loader", action="store_true")
    ap.add_argument("--disk", action="append", default=[])
    ap.add_argument("--bios", help="firmware image (-bios)")
    ap.add_argument("--qemu-args", default="", help="more QEMU arguments, separated by spaces")
    ap.add_argument("--peer", help="a program run beside QEMU that must end with status 0; in it and in "
                    "--qemu-args, {port0} and {port1} stand for two free UDP ports on 127.0.0.1 and {work} "
                    "for the run's own work folder")
    ap.add_argument("--nmi-marker", default="loader: entering")
    ap.add_argument("--nmi-delay", type=float, default=0.1)
    ap.add_argument("--nmi-interval", type=float, default=0.03)
    ap.add_argument("--halt-marker", default=" -- System halted")
    ap.add_argument("--handover-marker")
    ap.add_argument("--expect-verdict", metavar="pass|fail:TEXT")
    ap.add_argument("--silent-after-marker", action="store_true")
    ap.add_argument("--reboot-while", metavar="FIELD=VALUE")
    ap.add_argument("--print-report", action="store_true")
    ap.add_argument("--check-placement", type=lambda v: int(v, 0), metavar="LOAD",
                    help="check the chosen addresses; LOAD is the loader's load address")
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    ap.add_argument("--firmware", choices=["bios"] + sorted(OVMF), default="bios")
    ap.add_argument("--fat-file", action="append", default=[])
    ap.add_argument("--startup")
    ap.add_argument("--boot-entry", action="append", default=[])
    ap.add_argument("--boots", type=int, default=1)
    ap.add_argument("--differ")
    ap.add_argument("--save-report", help=argparse.SUPPRESS)
    ap.add_argument("--expect-no-serial", action="append", default=[])
    ap.add_argument("--check-efi-handover", action="store_true")
    ap.add_argument("--check-efi-placement", action="store_true")
    ap.add_argument("--check-efi-below-4g", action="store_true")
    handover.add_arguments(ap)
    args = ap.parse_args()
    if args.expect_verdict and args.expect_status != "any":
        ap.error("--expect-verdict goes with --expect-status any")
    if args.symbols:
        for kind in ("expect", "expect_at_least", "expect_at_most"):
            setattr(args, kind, [with_symbols(e, args.symbols) for e in getattr(args, kind)])
        args.append = " ".join(with_symbols(w, args.symbols) if "=" in w else w for w in args.append.split(" "))
    # Read before anything runs, so that a refused scale ends the run here.
    scale = time_scale()
    if args.boots > 1:
        return several_boots(args)
    args.timeout *= scale

    # Every boot keeps its files (serial log, variable store, drives, dumps)
    # in a folder of its own, removed when the test passes.
    work = args.work or tempfile.mkdtemp(prefix="tavik-boot-")
    result = boot(args, boot_index, work)
    if args.work is None:
        if result == 0:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("run_boot: the boot's files are in " + work)
    return result


def boot(args, boot_index, work):
    log = os.path.join(work, "serial.log")
    qmp_path = os.path.join(work, "qmp.sock")

    def base_cmd(serial_log):
        return [args.qemu, "-accel", "tcg", "-cpu", args.cpu, "-m", args.memory, "-display", "none",
                "-no-reboot", "-nic", "none", "-serial", "file:" + serial_log,
                "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    if args.boot_entry:
        why = add_boot_entries(args, work, base_cmd)
        if why:
            print("run_boot: FAIL: " + why)
            return 1
    elif args.startup is not None:
        write_startup(fat_folder(args, work), args.startup)
    cmd = base_cmd(log) + ["-qmp", "unix:%s,server=on,wait=off" % qmp_path] + firmware_args(args, work)
    if args.bios:
        cmd += ["-bios", args.bios]
    for i, spec in enumerate(args.disk):
        cmd += make_disk(work, i, spec)
    ports = free_udp_ports(2) if args.peer else []

    def with_ports(text):
        for i, port in enumerate(ports):
            text = text.replace("{port%d}" % i, str(port))
        return text.replace("{work}", work)
    cmd += with_ports(args.qemu_args).split()
    cmd += handover.qemu_args(args, work)
    if args.iso:
        cmd += ["-cdrom", args.iso, "-boot", "d"]
    elif args.direct:
        cmd += ["-kernel", args.image, "-append", args.append]
    elif args.loader:
        cmd += ["-kernel", args.loader, "-initrd", args.image, "-append", args.append]
    start = time.time()
    deadline = start + args.timeout
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    peer = subprocess.Popen(with_ports(args.peer).split(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT) if args.peer else None
    failures = []
    machine = None
    vga_text = ""
    saved_screen = None
    try:
        qmp = Qmp(qmp_path, deadline)
        if args.keys:
            saved_screen, key_failures = run_keys(qmp, args.keys, work, deadline, proc)
            failures += key_failures
        if args.nmi:
            if not wait_for(log, args.nmi_marker, deadline, proc):
                failures.append("marker %r for the NMIs never appeared" % args.nmi_marker)
            else:
                time.sleep(args.nmi_delay)
                try:
                    # Spaced out: an NMI arriving while one is pending is lost.
                    for _ in range(args.nmi):
                        qmp.hmp("nmi")
                        time.sleep(args.nmi_interval)
                except OSError:
                    failures.append("QEMU ended while the NMIs were injected")
        if args.expect_status == "halt":
            if not wait_for(log, args.halt_marker, deadline, proc):
                failures.append("the halt message never appeared")
            time.sleep(0.5)
            if proc.poll() is not None:
                failures.append("QEMU ended (status %d) instead of staying halted" % proc.returncode)
            else:
                why = halted_state(qmp)
                if why:
                    failures.append(why)
        elif args.expect_status == "noboot":
            failures += handover.wait_refused(args, log, deadline, proc, wait_for)
        elif args.expect_status == "any":
            # Until QEMU ends, the boot image halts on its message or the
            # time is up; a machine still there is then halted or running.
            if wait_for(log, args.halt_marker, deadline, proc):
                time.sleep(0.5)
            try:
                if proc.poll() is None:
                    machine = "running" if halted_state(qmp) else "halted"
            except OSError:
                pass  # QEMU ended meanwhile: its status tells
        else:
            try:
                proc.wait(timeout=max(0.1, deadline - time.time()))
            except subprocess.TimeoutExpired:
                failures.append("timed out after %.0f s" % args.timeout)
        if proc.poll() is None:
            failures += handover.while_running(args, qmp, work)
        if proc.poll() is None and args.expect_vga:
            vga_text = screen_text(read_screen(qmp, work))
        if proc.poll() is None and args.expect_screen_kept:
            with open(log, "rb") as f:
                lines = int(parse_report(f.read().decode("latin-1")).get("screen_info.orig_video_lines", "25"), 0)
            if saved_screen is None:
                failures.append("no screen was saved")
            else:
                now = read_screen(qmp, work, lines)
                failures += screen_kept(saved_screen, now, args.expect_screen_kept)
                vga_text = screen_text(now)
        if peer:
            try:
                peer_out, _ = peer.communicate(timeout=max(1.0, deadline - time.time()))
            except subprocess.TimeoutExpired:
                peer.kill()
                peer_out, _ = peer.communicate()
            sys.stdout.write(peer_out.decode("latin-1"))
            if peer.returncode != 0:
                failures.append("the peer ended with status %d" % peer.returncode)
    finally:
        if peer and peer.poll() is None:
            peer.kill()
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    elapsed = time.time() - start

    with open(log, "rb") as f:
        serial = f.read().decode("latin-1")
    report = parse_report(serial)
    if args.reboot_while and boot_index < MAX_BOOTS:
        k, v = args.reboot_while.split("=", 1)
        if k in report and same_value(report[k], v):
            print("run_boot: boot %d ended with %s, booting again" % (boot_index, args.reboot_while))
            return main(boot_index + 1)
    status = proc.returncode
    outcome = ""
    if args.expect_status == "any":
        passed, outcome = any_verdict(machine or status, serial, args.handover_marker, args.halt_marker)
        if args.expect_verdict:
            fault = verdict_fault(passed, outcome, args.expect_verdict)
            if fault:
                failures.append(fault)
            else:
                outcome = "the expected verdict: %s: %s" % ("pass" if passed else "fail", outcome)
        elif not passed:
            failures.append(outcome)
    if args.expect_status == "ok" and status != EXIT_OK:
        failures.append("QEMU exit status %d, expected %d (probe ok)" % (status, EXIT_OK))
    if args.expect_status == "fail" and status != EXIT_FAIL:
        failures.append("QEMU exit status %d, expected %d (probe failure)" % (status, EXIT_FAIL))
    for e in args.expect:
        k, v = e.split("=", 1)
        if k not in report:
            failures.append("report lacks %s" % k)
        elif not same_value(report[k], v):
            failures.append("%s is %s, expected %s" % (k, report[k], v))
    for e in args.expect_at_least:
        k, v = e.split("=", 1)
        if k not in report:
            failures.append("report lacks %s" % k)
        elif int(report[k], 0) < int(v, 0):
            failures.append("%s is %s, expected at least %s" % (k, report[k], v))
    for e in args.expect_at_most:
        k, v = e.split("=", 1)
        if k not in report:
            failures.append("report lacks %s" % k)
        elif int(report[k], 0) > int(v, 0):
            failures.append("%s is %s, expected at most %s" % (k, report[k], v))
    if args.e820_like_loader:
        theirs = loader_e820(args, work)
        if not theirs or report["e820"] != theirs:
            failures.append("memory map %s, the firmware gave the loader %s" % (report["e820"], theirs))
    for text in args.expect_no_serial:
        if text.encode().decode("unicode_escape") in serial:
            failures.append("serial output holds %r" % text)
    if args.check_efi_handover:
        failures += efi_handover_faults(report)
    failures += handover.faults(args, report, serial)
    if args.check_efi_placement:
        if "phys_base" not in report:
            failures.append("no report to check the placement against")
        else:
            failures += efi_placement_faults(report, args.image)
    if args.check_efi_below_4g:
        failures += efi_below_4g_faults(report)
    if args.save_report:
        with open(args.save_report, "w") as f:
            json.dump(report, f)
    if args.check_placement is not None:
        if "phys_base" not in report:
            failures.append("no report to check the placement against")
        else:
            failures += placement_faults(report, args.image, args.check_placement)
    for text in args.expect_serial:
        want = text.encode().decode("unicode_escape")
        if want not in serial:
            failures.append("serial output lacks %r" % want)
    for text in args.expect_vga:
        want = text.encode().decode("unicode_escape")
        if want not in vga_text:
            failures.append("VGA screen lacks %r" % want)
    if args.silent_after_marker and args.halt_marker in serial:
        after = serial.split(args.halt_marker, 1)[1].partition("\n")[2]
        if after:
            failures.append("printed after the marker: %r" % after)

    if args.print_report or failures:
        sys.stdout.write(serial)
        if vga_text:
            sys.stdout.write("\n--- VGA screen ---\n" + vga_text + "\n")
    if failures:
        for f in failures:
            print("run_boot: FAIL: " + f)
        print("run_boot: command: " + " ".join(cmd))
        return 1
    print("run_boot: pass (%s%.1f s)" % (outcome + ", " if outcome else "", elapsed))
    if args.then_startup is not None:
        return handover.next_boot(args, sys.argv[1:], work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
