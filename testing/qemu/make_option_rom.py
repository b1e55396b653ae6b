#!/usr/bin/env python3
"""Writes a PCI option ROM for a device: one legacy image of 4 KiB with
the 55AA signature, a PCI data structure ("PCIR") carrying the device's
own vendor and device IDs (so QEMU hands it over unpatched), the
last-image mark, a byte pattern to recognise and a zero byte sum.

usage: make_option_rom.py VENDOR DEVICE OUT   (IDs in hexadecimal)
"""
import struct
import sys

# OVMF keeps no copy of smaller ROMs (seen with 1 and 2 KiB).
SIZE = 4096
PCIR_AT = 0x20


def option_rom(vendor, device):
    rom = bytearray(SIZE)
    for i in range(PCIR_AT + 0x18, SIZE):
        rom[i] = (i * 7 + 0x3D) & 0xFF
    rom[0:3] = bytes([0x55, 0xAA, SIZE // 512])
    rom[0x18:0x1A] = struct.pack("<H", PCIR_AT)
    # Signature, IDs, no VPD, structure length and revision, class (network
    # controller), image length in 512-byte units, revision, code type
    # (x86), last image.
    rom[PCIR_AT:PCIR_AT + 0x18] = b"PCIR" + struct.pack("<HHHHB3sHHBB2x", vendor, device, 0, 0x18, 0,
                                                        bytes([0, 0, 2]), SIZE // 512, 1, 0, 0x80)
    rom[-1] = (-sum(rom[:-1])) & 0xFF
    return bytes(rom)


def main():
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    with open(sys.argv[3], "wb") as f:
        f.write(option_rom(int(sys.argv[1], 16), int(sys.argv[2], 16)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
