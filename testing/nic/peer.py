#!/usr/bin/env python3
"""The far end of the wire for the NIC test kernel under QEMU.

QEMU's ne2k_isa sends the guest's frames as UDP datagrams to --peer-port
and takes frames for the guest on --qemu-port, both on 127.0.0.1.  The
guest obeys control frames (type 0x88B5, a text command) and echoes every
other frame to its sender.  Each scenario checks what comes back:

  transmit   the guest sends frames of fixed lengths and contents: each
             arrives byte-exact, frames under 60 bytes padded with zeros
  receive    frames of every kind of length, in bursts, reach the guest
             intact (the echo is the frame with its addresses swapped)
             while the card's ring wraps many times
  polled     the same with the guest's interrupt line masked, the guest
             polling the core
  multicast  the guest programs a multicast list; of frames to random
             group addresses, exactly those whose filter bit the list sets
             come back (the filter index computed here, independently)

The core acknowledges the chip's receive bits after it has found the
ring empty, so a frame stored in between, or one past the nine a call
takes, stays in the ring until the next frame comes in.  A quiet wire
would keep it there for good: after a quiet spell the peer sends a nudge,
a control frame the guest ignores, and then still wants every answer, in
order and intact.  Nudges are counted, not failures.

Exit status 0 when every scenario held.
"""
import argparse
import random
import socket
import struct
import sys
import time

CONTROL = 0x88B5
PATTERN = 0x88B6
DATA = 0x0800
PEER_MAC = bytes.fromhex("02aabbccddee")
SEND_LENGTHS = [42, 59, 60, 61, 64, 100, 251, 252, 253, 256, 512, 1000, 1500, 1514]
QUIET = 3.0  # seconds without a frame from the guest before a nudge


def multicast_index(addr):
    """The chip's filter bit for a group address: the top 6 bits of the
    CRC-32 (polynomial 0x04C11DB7, preset to ones, most significant bit
    first) over the address bits in the order they are sent, the low bit of
    each byte first."""
    crc = 0xFFFFFFFF
    for byte in addr:
        for bit in range(8):
            top = crc >> 31
            crc = (crc << 1) & 0xFFFFFFFF
            if top ^ ((byte >> bit) & 1):
                crc ^= 0x04C11DB7
    return crc >> 26


class Wire:
    def __init__(self, peer_port, qemu_port, guest):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", peer_port))
        self.dest = ("127.0.0.1", qemu_port)
        self.guest = guest
        self.seen = []  # every frame from the guest, in order
        self.nudges = 0

    def send(self, frame):
        self.sock.sendto(frame, self.dest)

    def control(self, text, dst=None):
        f = (dst or self.guest) + PEER_MAC + struct.pack(">H", CONTROL) + text.encode() + b"\0"
        self.send(f + b"\0" * max(0, 60 - len(f)))

    def receive(self, timeout):
        """The next frame from the guest, nudging it after each quiet
        spell; None when nothing came within timeout."""
        end = time.time() + timeout
        while True:
            left = end - time.time()
            self.sock.settimeout(max(0.01, min(left, QUIET)))
            try:
                f, _ = self.sock.recvfrom(4096)
            except socket.timeout:
                if time.time() >= end - 0.01:
                    return None
                self.control("nudge")
                self.nudges += 1
                continue
            self.seen.append(f)
            return f

    def reply(self, prefix, timeout=20.0):
        """Frames until a control frame whose text starts with prefix;
        answers the text and the other frames."""
        others = []
        end = time.time() + timeout
        while time.time() < end:
            f = self.receive(max(0.05, end - time.time()))
            if f is None:
                break
            if struct.unpack(">H", f[12:14])[0] == CONTROL:
                text = f[14:].split(b"\0")[0].decode()
                if text.startswith(prefix):
                    return text, others
            others.append(f)
        return None, others


def connect(wire, timeout):
    end = time.time() + timeout
    while time.time() < end:
        wire.control("hello?", b"\xff" * 6)
        f = wire.receive(0.5)
        if f and f[12:14] == struct.pack(">H", CONTROL) and f[14:19] == b"hello":
            if f[6:12] != wire.guest:
                return ["hello from %s, expected %s" % (f[6:12].hex(), wire.guest.hex())]
            # Answers to the hellos sent before this one may follow.
            while wire.receive(0.3):
                pass
            return []
    return ["no answer from the guest in %.0f s" % timeout]


def transmit(wire, rng):
    wire.control("send")
    text, frames = wire.reply("sent")
    faults = []
    if text != "sent %d" % len(SEND_LENGTHS):
        faults.append("the guest answered %r to send" % text)
    frames = [f for f in frames if f[12:14] == struct.pack(">H", PATTERN)]
    if len(frames) != len(SEND_LENGTHS):
        return faults + ["%d pattern frames arrived, %d sent" % (len(frames), len(SEND_LENGTHS))]
    for i, (n, f) in enumerate(zip(SEND_LENGTHS, frames)):
        body = bytes((i * 31 + k) & 0xFF for k in range(14, n))
        want = PEER_MAC + wire.guest + struct.pack(">H", PATTERN) + body
        want += b"\0" * max(0, 60 - len(want))
        if f != want:
            faults.append("frame %d of %d bytes arrived as %d bytes %s" % (i, n, len(f), "different" if len(f) == len(want) else ""))
    return faults


def frame_to(dst, rng, n):
    return dst + PEER_MAC + struct.pack(">H", DATA) + bytes(rng.getrandbits(8) for _ in range(n - 14))


def receive(wire, rng):
    # Lengths whose byte count with the 4-byte header lands on, just before
    # and just after a 256-byte page, a short one QEMU pads, and random.
    lengths = [60, 61, 42]
    for pages in (1, 2, 3, 5):
        lengths += [pages * 256 - 4 + d for d in (-5, -4, -3, -2, -1, 0, 1)]
    lengths += [1514, 1513, 1024]
    lengths += [rng.randint(60, 1514) for _ in range(60)]
    faults = []
    i = 0
    burst = 1
    while i < len(lengths):
        sent = []
        for n in lengths[i:i + burst]:
            f = frame_to(wire.guest, rng, n)
            sent.append(f + b"\0" * max(0, 60 - len(f)))
            wire.send(f)
        for f in sent:
            echo = wire.receive(10.0)
            want = PEER_MAC + wire.guest + f[12:]
            if echo is None:
                return faults + ["no echo of a %d-byte frame, even after nudges" % len(f)]
            if echo != want:
                faults.append("the %d-byte frame came back as %d bytes, %s" % (len(f), len(echo), "changed" if len(echo) == len(want) else "cut"))
        i += burst
        burst = burst % 6 + 1
    return faults


def polled(wire, rng):
    wire.control("poll")
    text, _ = wire.reply("polled")
    if text != "polled":
        return ["the guest did not switch to polling"]
    faults = receive(wire, rng)
    wire.control("irq")
    text, _ = wire.reply("irq")
    if text != "irq":
        faults.append("the guest did not switch back to interrupts")
    return faults


def multicast(wire, rng):
    faults = []
    if multicast_index(bytes.fromhex("01005e000001")) != 31 or multicast_index(b"\xff" * 6) != 63:
        return ["the peer's own hash is wrong"]
    groups = [bytes.fromhex(a) for a in ("01005e000001", "333300000001", "0180c200000e")]
    groups.append(bytes([rng.getrandbits(8) | 1] + [rng.getrandbits(8) for _ in range(5)]))
    wire.control("mcast " + " ".join(g.hex() for g in groups))
    text, _ = wire.reply("mcast")
    if text != "mcast %d" % len(groups):
        return ["the guest answered %r to mcast" % text]
    bits = {multicast_index(g) for g in groups}
    targets = groups + [b"\xff" * 6]
    targets += [bytes([rng.getrandbits(8) | 1] + [rng.getrandbits(8) for _ in range(5)]) for _ in range(240)]
    expected = set()
    for seq, dst in enumerate(targets):
        f = dst + PEER_MAC + struct.pack(">HH", DATA, seq) + bytes(60)
        if dst == b"\xff" * 6 or multicast_index(dst) in bits:
            expected.add(seq)
        wire.send(f)
        if seq % 8 == 7:
            time.sleep(0.02)
    # The statistics answer comes after every frame before it.
    wire.control("stats")
    text, frames = wire.reply("stats")
    if text is None:
        return ["no statistics after the multicast frames"]
    got = {struct.unpack(">H", f[14:16])[0] for f in frames if f[12:14] == struct.pack(">H", DATA)}
    if got != expected:
        faults.append("accepted %s, the filter bits select %s" % (sorted(got), sorted(expected)))
    if len(expected) >= len(targets) - 5:
        faults.append("nearly every frame passes: the test shows nothing")
    return faults


def check_pcap(path, wire):
    """Every frame that reached the peer is in QEMU's dump of the link."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        return ["no dump: %s" % e]
    frames = []
    at = 24
    while at + 16 <= len(data):
        incl = struct.unpack("<I", data[at + 8:at + 12])[0]
        frames.append(data[at + 16:at + 16 + incl])
        at += 16 + incl
    missing = [f for f in wire.seen if f not in frames]
    return ["%d frames the peer received are not in the dump" % len(missing)] if missing else []


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--peer-port", type=int, required=True)
    ap.add_argument("--qemu-port", type=int, required=True)
    ap.add_argument("--guest-mac", required=True)
    ap.add_argument("--pcap")
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("scenario", nargs="+", choices=["transmit", "receive", "polled", "multicast"])
    args = ap.parse_args()
    wire = Wire(args.peer_port, args.qemu_port, bytes.fromhex(args.guest_mac.replace(":", "")))
    rng = random.Random(0x8390)
    faults = connect(wire, args.timeout)
    for name in args.scenario:
        if faults:
            break
        faults += ["%s: %s" % (name, f) for f in globals()[name](wire, rng)]
    wire.control("end")
    text, _ = wire.reply("stats", 10.0)
    if text is None:
        faults.append("no final report from the guest")
    else:
        counters = dict(kv.split("=") for kv in text.split()[1:])
        for k in ("rx_errors", "rx_dropped", "rx_over_errors", "tx_errors"):
            if counters.get(k) != "0":
                faults.append("the guest counted %s=%s" % (k, counters.get(k)))
    if args.pcap and not faults:
        time.sleep(0.5)
        faults += check_pcap(args.pcap, wire)
    for f in faults:
        print("peer: FAIL: " + f)
    if not faults:
        print("peer: %s: ok (%d frames from the guest, %d nudges)" % (" ".join(args.scenario), len(wire.seen), wire.nudges))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
