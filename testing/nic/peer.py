#!/usr/bin/env python3
"""The far end of the wire for the NIC test kernel under QEMU.

QEMU's ne2k_isa sends the guest's frames as UDP datagrams to --peer-port
and takes frames for the guest on --qemu-port, both on 127.0.0.1.  The
guest obeys control frames (type 0x88B5, a text command) and echoes every
other frame to its sender with the two addresses exchanged, so that every
byte of the frame comes back to be compared.  Each scenario checks what
comes back:

  transmit   the guest sends frames of fixed lengths and contents: each
             arrives byte-exact, frames under 60 bytes padded with zeros
  receive    frames of every kind of length, in bursts, reach the guest
             intact while the card's ring wraps many times
  polled     the same with the guest's interrupt line masked, the guest
             polling the core
  multicast  the guest programs a multicast list; of frames to random
             group addresses, exactly those whose filter bit the list sets
             come back, once each and intact (the filter index computed
             here, independently)

Every answer must come within a bounded wait, in order, and nothing else
may come: a frame the guest leaves in its ring until another frame
arrives is a failure (the peer then sends one more frame only to tell
such a frame from a lost one).  At the end the guest's count of received
frames must equal the frames the peer sent it that its filter takes.

TAVIK_TIME_SCALE (a whole number) multiplies every wait, as it does the
run's own limit.  Exit status 0 when every scenario held.
"""
import argparse
import os
import random
import socket
import struct
import sys
import time

# The boot runner's reading of TAVIK_TIME_SCALE, so that both scale alike.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "qemu"))
from run_boot import time_scale  # noqa: E402

TIME_SCALE = time_scale()
CONTROL = 0x88B5
PATTERN = 0x88B6
DATA = 0x0800
PEER_MAC = bytes.fromhex("02aabbccddee")
BROADCAST = b"\xff" * 6
SEND_LENGTHS = [42, 59, 60, 61, 64, 100, 251, 252, 253, 256, 512, 1000, 1500, 1514]
ANSWER_WAIT = 10.0 * TIME_SCALE  # seconds for an answer the guest owes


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
        self.taken = 0  # frames sent that the guest's filter takes

    def send(self, frame, taken=True):
        self.sock.sendto(frame, self.dest)
        self.taken += taken

    def control(self, text, dst=None, taken=True):
        f = (dst or self.guest) + PEER_MAC + struct.pack(">H", CONTROL) + text.encode() + b"\0"
        self.send(f + b"\0" * max(0, 60 - len(f)), taken)

    def receive(self, timeout):
        """The next frame from the guest; None when nothing came within
        timeout."""
        self.sock.settimeout(max(0.01, timeout))
        try:
            f, _ = self.sock.recvfrom(4096)
        except socket.timeout:
            return None
        self.seen.append(f)
        return f

    def reply(self, prefix, timeout=ANSWER_WAIT):
        """Frames until a control frame whose text starts with prefix;
        answers the text and the other frames."""
        others = []
        end = time.time() + timeout
        while time.time() < end:
            f = self.receive(end - time.time())
            if f is None:
                break
            if control_text(f) is not None and control_text(f).startswith(prefix):
                return control_text(f), others
            others.append(f)
        return None, others

    def missing(self, what):
        """The fault for an answer that did not come.  One more frame to
        the guest tells a frame it left waiting in its ring (which that
        frame brings up) from one that is lost."""
        self.control("stats")
        text, late = self.reply("stats")
        if late:
            return "%s came only after another frame reached the guest: it waited in the ring unannounced" % what
        return "%s never came (the guest's %s)" % (what, text or "answer to stats did not come either")


def control_text(f):
    if len(f) < 14 or struct.unpack(">H", f[12:14])[0] != CONTROL:
        return None
    return f[14:].split(b"\0")[0].decode("latin-1")


def echo_of(f):
    """What the guest sends back for frame f: the addresses exchanged, the
    frame padded as the wire pads it."""
    f = f + b"\0" * max(0, 60 - len(f))
    return f[6:12] + f[0:6] + f[12:]


def difference(got, want):
    if len(got) != len(want):
        return "%d bytes instead of %d" % (len(got), len(want))
    at = next(i for i in range(len(got)) if got[i] != want[i])
    return "byte %d is %#04x instead of %#04x" % (at, got[at], want[at])


def unexpected(frames, when):
    return ["%d frames from the guest %s, the first %s" % (len(frames), when, frames[0][:16].hex())] if frames else []


def connect(wire, timeout):
    end = time.time() + timeout
    while True:
        if time.time() >= end:
            return ["no answer from the guest in %.0f s" % timeout]
        # Hellos sent before the guest opened its device never reach it.
        wire.control("hello?", BROADCAST, taken=False)
        f = wire.receive(0.5)
        if f and control_text(f) == "hello":
            if f[6:12] != wire.guest:
                return ["hello from %s, expected %s" % (f[6:12].hex(), wire.guest.hex())]
            break
    # The guest answers every hello it took before it answers this, so
    # from here on the peer knows how many frames the guest has taken.
    wire.control("stats")
    text, others = wire.reply("stats")
    if text is None:
        return ["no answer to stats after the hello"]
    hellos = [f for f in others if control_text(f) == "hello"]
    wire.taken += 1 + len(hellos)
    faults = unexpected([f for f in others if control_text(f) != "hello"], "besides hellos")
    return faults + counter_faults(text, wire.taken)


def counter_faults(text, taken):
    counters = dict(kv.split("=") for kv in text.split()[1:])
    faults = []
    for k in ("rx_errors", "rx_dropped", "rx_over_errors", "tx_errors"):
        if counters.get(k) != "0":
            faults.append("the guest counted %s=%s" % (k, counters.get(k)))
    if counters.get("rx_packets") != str(taken):
        faults.append("the guest counted rx_packets=%s, the peer sent it %d frames" % (counters.get("rx_packets"), taken))
    return faults


def transmit(wire, rng):
    wire.control("send")
    text, frames = wire.reply("sent")
    faults = []
    if text != "sent %d" % len(SEND_LENGTHS):
        faults.append("the guest answered %r to send" % text)
    if len(frames) != len(SEND_LENGTHS):
        return faults + ["%d frames arrived, %d sent" % (len(frames), len(SEND_LENGTHS))]
    for i, (n, f) in enumerate(zip(SEND_LENGTHS, frames)):
        body = bytes((i * 31 + k) & 0xFF for k in range(14, n))
        want = PEER_MAC + wire.guest + struct.pack(">H", PATTERN) + body
        want += b"\0" * max(0, 60 - len(want))
        if f != want:
            faults.append("frame %d of %d bytes arrived with %s" % (i, n, difference(f, want)))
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
            sent.append(frame_to(wire.guest, rng, n))
            wire.send(sent[-1])
        for f in sent:
            echo = wire.receive(ANSWER_WAIT)
            if echo is None:
                return faults + [wire.missing("the echo of a %d-byte frame" % len(f))]
            if echo != echo_of(f):
                faults.append("the %d-byte frame came back with %s" % (len(f), difference(echo, echo_of(f))))
        i += burst
        burst = burst % 6 + 1
    return faults


def polled(wire, rng):
    wire.control("poll")
    text, others = wire.reply("polled")
    if text != "polled":
        return ["the guest did not switch to polling"]
    faults = unexpected(others, "before it polled")
    faults += receive(wire, rng)
    wire.control("irq")
    text, others = wire.reply("irq")
    if text != "irq":
        faults.append("the guest did not switch back to interrupts")
    return faults + unexpected(others, "before it switched back to interrupts")


def random_group(rng):
    return bytes([rng.getrandbits(8) | 1] + [rng.getrandbits(8) for _ in range(5)])


def multicast(wire, rng):
    if multicast_index(bytes.fromhex("01005e000001")) != 31 or multicast_index(BROADCAST) != 63:
        return ["the peer's own hash is wrong"]
    groups = [bytes.fromhex(a) for a in ("01005e000001", "333300000001", "0180c200000e")]
    groups.append(random_group(rng))
    wire.control("mcast " + " ".join(g.hex() for g in groups))
    text, others = wire.reply("mcast")
    if text != "mcast %d" % len(groups):
        return ["the guest answered %r to mcast" % text]
    faults = unexpected(others, "before it set its filter")
    bits = {multicast_index(g) for g in groups}
    targets = groups + [BROADCAST] + [random_group(rng) for _ in range(240)]
    expected = {}  # sequence number: frame, for the frames the filter takes
    for seq, dst in enumerate(targets):
        f = dst + PEER_MAC + struct.pack(">HH", DATA, seq) + bytes(rng.getrandbits(8) for _ in range(60))
        taken = dst == BROADCAST or multicast_index(dst) in bits
        if taken:
            expected[seq] = f
        wire.send(f, taken)
        if seq % 8 == 7:
            time.sleep(0.02)
    # The statistics answer comes after every frame before it.
    wire.control("stats")
    text, frames = wire.reply("stats")
    if text is None:
        return faults + [wire.missing("the answer to stats after the multicast frames")]
    order = []
    for f in frames:
        seq = struct.unpack(">H", f[14:16])[0] if len(f) >= 16 and f[12:14] == struct.pack(">H", DATA) else None
        if seq not in expected:
            faults.append("frame %s came back, which the filter turns away" % f[:16].hex())
            continue
        if seq in order:
            faults.append("frame %d came back twice" % seq)
        elif f != echo_of(expected[seq]):
            faults.append("frame %d came back with %s" % (seq, difference(f, echo_of(expected[seq]))))
        order.append(seq)
    if sorted(set(order)) != sorted(expected):
        faults.append("frames %s came back, the filter bits select %s" % (sorted(set(order)), sorted(expected)))
    elif order != sorted(order):
        faults.append("frames came back in the order %s" % order)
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
    faults = connect(wire, args.timeout * TIME_SCALE)
    for name in args.scenario:
        if faults:
            break
        faults += ["%s: %s" % (name, f) for f in globals()[name](wire, rng)]
    # "end" lets the guest end the run, whatever happened.
    wire.control("end")
    text, others = wire.reply("stats")
    if text is None:
        faults.append("no final report from the guest")
    elif not faults:
        # A duplicate of the last answer would come just before this.
        faults += unexpected(others, "after its last answer")
        faults += counter_faults(text, wire.taken)
    if args.pcap and not faults:
        time.sleep(0.5)
        faults += check_pcap(args.pcap, wire)
    for f in faults:
        print("peer: FAIL: " + f)
    if not faults:
        print("peer: %s: ok (%d frames from the guest, %d taken by it)" % (" ".join(args.scenario), len(wire.seen), wire.taken))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
