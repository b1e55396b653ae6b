#!/usr/bin/env python3
"""The image tools on what a user may hand them, run as a user runs them.

  bad-inputs     a missing file, a directory, a device: one line that names
                 the file, exit status 1, nothing written
  odd-paths      kernel and output paths that are long or hold spaces and
                 quotes: the generated assembly assembles and carries the
                 build values in full
  header-fields  checkimage refuses each fixed header value changed, and
                 an init_size below what unpacking needs
  record-offsets checkimage refuses an offset of the setup header that puts
                 what it locates past the end of the file, sums that wrap
                 32 bits included, naming the field
  version-string the version string names the carried kernel (not the
                 probe for another kernel) and the identification text's
                 build date; mkimage refuses a name a loader could not show
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def run(cmd):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return p.returncode, p.stdout, p.stderr


def bad_inputs(tools, work, probe_elf, image):
    mkpayload, mkimage, checkimage = (os.path.join(tools, t) for t in ("mkpayload", "image/mkimage", "image/checkimage"))
    missing = os.path.join(work, "no-such-file")
    setup = os.path.join(work, "setup.bin")
    with open(setup, "wb") as f:
        f.write(bytes(0x5000))
    # Each tool, each kind of input that is not a readable file, in each
    # place a file is expected.
    for given, reason in ((missing, "cannot read: No such file or directory"),
                          (work, "is a directory, not a file"),
                          ("/dev/zero", "is a device, not a file")):
        out = os.path.join(work, "out")
        calls = [
            [mkpayload, given, "--out", out],
            [checkimage, given],
            [mkimage, "--setup", given, "--pm", image, "--pm-elf", probe_elf, "--payload-values", image, "--out", out],
            [mkimage, "--setup", setup, "--pm", given, "--pm-elf", probe_elf, "--payload-values", image, "--out", out],
        ]
        for cmd in calls:
            name = " ".join(os.path.basename(c) for c in cmd)
            if os.path.exists(out):
                os.remove(out)
            status, _, err = run(cmd)
            lines = err.strip().splitlines()
            check(status == 1, "%s: exit status %d, expected 1" % (name, status))
            check(len(lines) == 1 and given + ": " + reason in lines[0],
                  "%s: error %r, expected one line with %r" % (name, err, given + ": " + reason))
            check(not os.path.exists(out), "%s: wrote %s" % (name, out))
    # A refused kernel leaves no output behind either.
    pie = os.path.join(work, "pie")
    with open(os.path.join(work, "pie.c"), "w") as f:
        f.write("int main(void) { return 0; }\n")
    subprocess.run(["gcc", "-fPIE", "-pie", "-o", pie, os.path.join(work, "pie.c")], check=True)
    out = os.path.join(work, "out")
    status, _, err = run([mkpayload, pie, "--out", out, "--asm", out + ".S"])
    check(status == 1 and "offset 0x10: a position-independent executable" in err,
          "mkpayload on a PIE: status %d, %r" % (status, err))
    check(not os.path.exists(out) and not os.path.exists(out + ".S"), "mkpayload wrote output for a PIE")


def odd_paths(tools, work, probe_elf, image):
    mkpayload = os.path.join(tools, "mkpayload")
    # Longer than any fixed buffer would hold, with the characters an
    # assembler string needs escaped.
    deep = os.path.join(work, *(["d" * 200] * 7), 'with space "and quote" \\ back')
    os.makedirs(deep)
    kernel = os.path.join(deep, "my kernel.elf")
    with open(probe_elf, "rb") as src, open(kernel, "wb") as dst:
        dst.write(src.read())
    out = os.path.join(deep, "packed kernel")
    status, _, err = run([mkpayload, kernel, "--out", out, "--asm", out + ".S", "--constants", out + ".values",
                          "--level", "1"])
    check(status == 0, "mkpayload with a long path: status %d, %r" % (status, err))
    if status:
        return
    values = dict(line.split("=") for line in open(out + ".values").read().split())
    obj = os.path.join(work, "payload.o")
    status, _, err = run(["gcc", "-c", "-x", "assembler", out + ".S", "-o", obj])
    check(status == 0, "the generated assembly does not assemble: %r" % err)
    if status:
        return
    syms = {}
    for line in run(["nm", obj])[1].splitlines():
        addr, _, name = line.split()
        syms[name] = int(addr, 16)
    data = open(obj, "rb").read()
    # The four build values follow each other in .rodata; read them back
    # through objcopy rather than trusting the symbol table alone.
    rodata = os.path.join(work, "rodata.bin")
    subprocess.run(["objcopy", "-O", "binary", "-j", ".rodata", obj, rodata], check=True)
    ro = open(rodata, "rb").read()
    for name in ("packed_kernel_size", "unpacked_kernel_size", "kernel_bss_offset", "kernel_mem_size"):
        check(name in syms, "symbol %s missing" % name)
        if name in syms:
            got = struct.unpack_from("<I", ro, syms[name])[0]
            check(got == int(values[name], 0), "%s is %#x, expected %s" % (name, got, values[name]))
    packed = open(out, "rb").read()
    check(packed in data, "the object does not carry the packed kernel")


def crc_fixed(img):
    """The image with its trailer recomputed: the CRC-32 register over every
    byte before it, without the final inversion."""
    reg = zlib.crc32(img[:-4]) ^ 0xFFFFFFFF
    return img[:-4] + struct.pack("<I", reg)


def header_fields(tools, work, probe_elf, image):
    checkimage = os.path.join(tools, "image/checkimage")
    good = open(image, "rb").read()
    # (file offset, size, value, the field checkimage must name)
    cases = [
        (0x1FA, 2, 0x0F00, "vid_mode"),
        (0x1F2, 2, 0, "root_flags"),
        (0x20C, 2, 0x9000, "start_sys_seg"),
        (0x20E, 2, 0x4310, "kernel_version"),
        (0x212, 2, 0x4000, "setup_move_size"),
        (0x224, 2, 0x5E00, "heap_end_ptr"),
        (0x22C, 4, 0x37FFFFFF, "initrd_addr_max"),
        (0x202, 4, 0x58726448, "header (HdrS)"),
        (0x50, 4, 0, "NumberOfSymbols"),
        (0x5A, 1, 0x01, "MajorLinkerVersion"),
        (0x5B, 1, 0x15, "MinorLinkerVersion"),
        (0x58 + 44, 2, 1, "MajorImageVersion"),
        (0x58 + 46, 2, 1, "MinorImageVersion"),
        (0x58 + 40, 2, 6, "MajorOperatingSystemVersion"),
        (0x58 + 48, 2, 10, "MajorSubsystemVersion"),
        (0xF8 + 36, 4, 0x60000020, ".setup Characteristics"),
        (0xF8 + 40 + 36, 4, 0xC2000040, ".compat Characteristics"),
        (0xF8 + 80 + 36, 4, 0xE0000020, ".text Characteristics"),
        (0xF8 + 120 + 36, 4, 0xC0000080, ".data Characteristics"),
        (0x228, 4, 0x20000, "cmd_line_ptr"),
        (0x1A0, 1, 0x00, "filler between the section table and the setup header"),
    ]
    for at, size, value, field in cases:
        img = bytearray(good)
        img[at:at + size] = value.to_bytes(size, "little")
        path = os.path.join(work, "damaged.img")
        open(path, "wb").write(crc_fixed(bytes(img)))
        status, _, err = run([checkimage, path])
        want = "offset %#x: %s" % (at, field)
        check(status == 1 and want in err and len(err.strip().splitlines()) == 1,
              "%s changed: status %d, %r, expected one fault %r" % (field, status, err, want))

    # An image around a kernel whose entry no segment places (built on
    # purpose for the boot test of the extractor's refusal).
    broken = os.path.join(os.path.dirname(image), "probe-entry-outside.img")
    status, _, err = run([checkimage, broken])
    check(status == 1 and "the unpacked kernel: e_entry 0xffffffff81000000 lies outside the bytes its segments "
          "place" in err, "an image with its entry outside: status %d, %r" % (status, err))

    # init_size: what the image needs is its unpacked kernel behind zstd's
    # in-place margin, or the kernel's footprint, up to what follows the
    # packed kernel.  Worked out here from the file and the kernel ELF.
    u32 = lambda b, off: struct.unpack_from("<I", b, off)[0]
    pm = (good[0x1F1] + 1) * 512
    payload_offset, payload_length = u32(good, 0x248), u32(good, 0x24C)
    unpacked = u32(good, pm + payload_offset + payload_length - 4)
    image_mem = u32(good, 0x58 + 56) - pm
    elf = open(probe_elf, "rb").read()
    phoff, phnum = struct.unpack_from("<Q", elf, 0x20)[0], struct.unpack_from("<H", elf, 0x38)[0]
    mem_end = 0
    for i in range(phnum):
        p_type, _, _, _, paddr, _, memsz, _ = struct.unpack_from("<IIQQQQQQ", elf, phoff + 56 * i)
        if p_type == 1:
            mem_end = max(mem_end, paddr + memsz - 0x1000000)
    kernel_mem = (mem_end + 0xFFF) & ~0xFFF
    block = 128 << 10
    margin = 18 + 4 + 3 * ((unpacked + block - 1) // block) + block   # zstd's in-place margin
    need = (max(unpacked + margin, kernel_mem) + image_mem - (payload_offset + payload_length) + 0xFFF) & ~0xFFF
    check(need > image_mem, "the probe image does not exercise the formula (need %#x)" % need)
    for init_size, ok in ((need, True), (need + 0x1000, True), (need - 0x1000, False), (image_mem, False)):
        img = bytearray(good)
        img[0x260:0x264] = struct.pack("<I", init_size)
        path = os.path.join(work, "init_size.img")
        open(path, "wb").write(crc_fixed(bytes(img)))
        status, _, err = run([checkimage, path])
        if ok:
            check(status == 0, "init_size %#x refused: %r" % (init_size, err))
        else:
            want = "offset 0x260: init_size %#x is below the %#x that unpacking needs" % (init_size, need)
            check(status == 1 and want in err, "init_size %#x: status %d, %r, expected %r" % (init_size, status, err, want))


def record_offsets(tools, work, probe_elf, image):
    checkimage = os.path.join(tools, "image/checkimage")
    good = open(image, "rb").read()
    size = len(good)
    pm = (good[0x1F1] + 1) * 512
    payload_offset = struct.unpack_from("<I", good, 0x248)[0]
    info = b"KnfO" + struct.pack("<III", 16, 16, 0x80000009)
    no_payload = "offset 0x248: packed kernel outside the file"
    no_info = "offset 0x268: no kernel_info record at kernel_info_offset"
    no_handover = "offset 0x264: handover entries outside the file"
    # (what, {file offset: bytes}, the one fault checkimage must report, or
    # None when the image stays well-formed).  The kernel_info record is
    # written where its offset points, as far as the file goes; the CRC
    # trailer is recomputed after every change.
    cases = [
        # pm + offset + length comes to 2^32: a 32-bit sum is 0, inside.
        ("payload length that wraps", {0x24C: struct.pack("<I", 2**32 - pm - payload_offset)}, no_payload),
        ("payload one byte past the end", {0x24C: struct.pack("<I", size - pm - payload_offset + 1)}, no_payload),
        ("kernel_info 8 bytes past the end",
         {0x268: struct.pack("<I", size - 8 - pm), size - 8: info[:8]}, no_info),
        ("kernel_info 1 byte past the end",
         {0x268: struct.pack("<I", size - 15 - pm), size - 15: info[:15]}, no_info),
        ("kernel_info ending at the CRC trailer",
         {0x268: struct.pack("<I", size - 20 - pm), size - 20: info}, None),
        ("64-bit handover entry at the end", {0x264: struct.pack("<I", size - pm - 0x200)}, no_handover),
        ("64-bit handover entry past the end", {0x264: struct.pack("<I", size - pm - 0x100)}, no_handover),
        # pm + offset + 0x200 wraps to 0x5100 in 32 bits.
        ("handover offset that wraps", {0x264: struct.pack("<I", 2**32 - 0x100)}, no_handover),
    ]
    for what, changes, want in cases:
        img = bytearray(good)
        for at, value in changes.items():
            img[at:at + len(value)] = value
        check(len(img) == size, "%s: the case changed the file's size" % what)
        path = os.path.join(work, "offsets.img")
        open(path, "wb").write(crc_fixed(bytes(img)))
        status, _, err = run([checkimage, path])
        if want is None:
            check(status == 0, "%s: status %d, %r, expected a well-formed image" % (what, status, err))
        else:
            lines = err.strip().splitlines()
            check(status == 1 and len(lines) == 1 and want in lines[0],
                  "%s: status %d, %r, expected one fault %r" % (what, status, err, want))


IDENT_PREFIX = b"tavik boot image 1.0 ("


def version_text(img):
    at = 0x200 + struct.unpack_from("<H", img, 0x20E)[0]
    end = img.index(b"\0", at)
    check(end < 0x5000, "the version string runs past the setup area")
    return img[at:end].decode("latin-1")


def ident_date(img):
    """The build date that closes the identification text "... #N SMP DATE"
    in the protected-mode image."""
    at = img.find(IDENT_PREFIX, 0x5000)
    check(at > 0, "no identification text in the image")
    text = img[at:img.index(b"\0", at)].decode("latin-1")
    return text.rsplit(" SMP ", 1)[1]


def version_string(tools, work, probe_elf, image):
    images = os.path.dirname(image)
    for name, kernel in (("probe.img", "probe"), ("user-hello.img", "user-hello"), ("nictest.img", "nictest")):
        img = open(os.path.join(images, name), "rb").read()
        text = version_text(img)
        date = ident_date(img)
        check(text.startswith(kernel + "-quarolx7 x86_64 ("), "%s: version string %r does not name %s"
              % (name, text, kernel))
        check(text.endswith(" SMP PREEMPT_DYNAMIC " + date), "%s: version string %r does not end with the "
              "identification text's build date %r" % (name, text, date))
        check(len(date) >= 20 and date[-8:-6].isdigit(), "%s: build date %r is no date" % (name, date))
    # A name with a blank, a slash or control bytes, and one too long, is a
    # usage error; nothing is written.
    mkimage = os.path.join(tools, "image/mkimage")
    for bad in ("my kernel", "a/b", "x\x1b[2J", "k" * 65, ""):
        out = os.path.join(work, "named.img")
        status, _, err = run([mkimage, "--setup", "/dev/null", "--pm", "/dev/null", "--pm-elf", "/dev/null",
                              "--payload-values", "/dev/null", "--out", out, "--kernel-name", bad])
        check(status == 2 and "--kernel-name" in err and not os.path.exists(out),
              "kernel name %r: status %d, %r" % (bad, status, err))


def main():
    group, tools, probe_elf, image = sys.argv[1:5]
    with tempfile.TemporaryDirectory(prefix="tavik-tools-") as work:
        {"bad-inputs": bad_inputs, "odd-paths": odd_paths, "header-fields": header_fields,
         "record-offsets": record_offsets, "version-string": version_string}[group](
            tools, work, probe_elf, image)
    for f in failures:
        print("FAIL: " + f)
    if not failures:
        print("pass")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
