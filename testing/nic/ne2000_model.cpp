/*
 * Acts as the card behind io(): each access is decoded as a register, the data port or the reset
 * port and changes the model's fields at once. A transmit command copies a frame out of card
 * memory and finishes it into sent or, in loopback, into the receive ring. Frames from the wire go
 * from receive through accepts to store, which writes them at CURR for the driver to fetch by
 * remote DMA. Both paths report through isr, which interrupt() weighs against imr. The private
 * helpers take no lock, and the mutex is not recursive, so they must not call the public methods
 * that lock.
 */
#include "ne2000_model.h"

#include <cstring>

namespace ne2000 {
namespace {

// CR bits.
constexpr u8 cr_stp = 0x01, cr_sta = 0x02, cr_txp = 0x04;
// ISR bits.
constexpr u8 isr_prx = 0x01, isr_ptx = 0x02, isr_rxe = 0x04, isr_txe = 0x08, isr_ovw = 0x10, isr_cnt = 0x20,
             isr_rdc = 0x40, isr_rst = 0x80;
// RCR bits.
constexpr u8 rcr_sep = 0x01, rcr_ab = 0x04, rcr_am = 0x08, rcr_pro = 0x10, rcr_mon = 0x20;
constexpr u8 tcr_loopback_bits = 0x06;
constexpr u8 dcr_wts = 0x01, dcr_bos = 0x02;
// Receive status bits.
constexpr u8 rsr_prx = 0x01, rsr_crc = 0x02, rsr_fae = 0x04, rsr_phy = 0x20;

}  // namespace

// Works in the unreflected form: the register shifts left and the bit leaving the top is compared
// with the next address bit, so the high six bits can be taken without a final bit reversal. The
// result is 0 to 63.
unsigned multicast_index(const u8 addr[6])
{
    u32 crc = 0xFFFFFFFFu;
    for (int i = 0; i < 6; i++)
        for (int bit = 0; bit < 8; bit++) {
            const u32 in = (addr[i] >> bit) & 1;
            const u32 top = crc >> 31;
            crc <<= 1;
            if (top ^ in) crc ^= 0x04C11DB7u;
        }
    return crc >> 26;
}

chip::chip(const u8 station[6])
{
    // Each byte appears twice, as a word-wide board shows its PROM: station[1] is at addresses 2
    // and 3.
    for (int i = 0; i < 6; i++) mem[2 * i] = mem[2 * i + 1] = station[i];
    mem[14] = mem[15] = 0x57;  // the word-wide board's signature
    reset();
    // reset() counts itself; starting again from zero leaves only the resets asked for through the
    // port.
    resets = 0;
}

// Stops the chip, selects page 0 and drops a held transmission, so a later complete_transmit does
// nothing. Ring registers, masks, counters and packet memory keep their values.
void chip::reset()
{
    cr = cr_stp | 0x20;
    running = false;
    isr = isr_rst;
    transmitting = false;
    in_flight.clear();
    ++resets;
}

void chip::count(int which)
{
    // Stops at 255 instead of wrapping. From 128 on every further count raises isr_cnt again, even
    // after an acknowledgement, until a read clears the counter.
    if (cntr[which] < 0xFF) cntr[which]++;
    if (cntr[which] & 0x80) isr |= isr_cnt;
}

void chip::bump_counter(int which, unsigned n)
{
    std::lock_guard g(lock);
    for (unsigned i = 0; i < n; i++) count(which);
}

void chip::hold_transmitter(bool on)
{
    std::lock_guard g(lock);
    held = on;
}

void chip::next_transmit_status(u8 status)
{
    std::lock_guard g(lock);
    status_next = status;
}

void chip::complete_transmit()
{
    std::lock_guard g(lock);
    if (!transmitting) return;
    transmitting = false;
    // The status is taken now, not at the start, so a test can still choose the outcome while the
    // frame is held.
    finish_transmit(in_flight, status_next);
}

// The mask leaves out isr_rst, which shows a state and not an event: a stopped chip raises no
// interrupt even with all of imr set.
bool chip::interrupt() const { return (isr & imr & 0x7F) != 0; }

void chip::start_transmit()
{
    if (transmitting) return;
    std::vector<u8> frame(tbcr);
    for (u32 i = 0; i < tbcr; i++) {
        const u32 a = (u32(tpsr) << 8) + i;
        // With tpsr 0x40 and tbcr 60 this reads 0x4000 to 0x403B. Addresses outside packet memory
        // read as 0xFF.
        frame[i] = a >= ram_start && a < ram_end ? mem[a] : 0xFF;
    }
    if (held) {
        transmitting = true;
        // The frame was copied out already, so later writes to the transmit pages do not change
        // it.
        in_flight = std::move(frame);
        return;
    }
    finish_transmit(frame, status_next);
}

void chip::finish_transmit(const std::vector<u8>& frame, u8 status)
{
    tsr = status;
    // Back to success, so a status set by a test applies to one transmission only.
    status_next = 0x01;
    if (status & 0x01) {
        // In loopback the frame reaches the chip's own receiver, never the
        // wire.
        if (tcr & tcr_loopback_bits) {
            // The frame must pass the address filter like any other. If it is filtered or finds no
            // room, the transmission still ends as a success.
            if (accepts(frame)) store(frame, u8(rsr_prx | ((frame[0] & 1) ? rsr_phy : 0)));
        } else {
            sent.push_back(frame);
        }
        isr |= isr_ptx;
    } else {
        isr |= isr_txe;
    }
}

bool chip::accepts(const std::vector<u8>& frame) const
{
    // Too short for a destination address, so refused even in promiscuous mode. Callers rely on
    // this when they look at frame[0].
    if (frame.size() < 6) return false;
    if (rcr & rcr_pro) return true;
    const u8* d = frame.data();
    // The AND is 0xFF only when all six bytes are. This comes before the multicast test because a
    // broadcast address has the group bit set too.
    if ((d[0] & d[1] & d[2] & d[3] & d[4] & d[5]) == 0xFF) return rcr & rcr_ab;
    if (d[0] & 1) {
        const unsigned i = multicast_index(d);
        // Index 35 selects bit 3 of mar[4].
        return (rcr & rcr_am) && (mar[i >> 3] & (1u << (i & 7)));
    }
    return std::memcmp(d, par, 6) == 0;
}

bool chip::store(const std::vector<u8>& frame, u8 status)
{
    const int ring = int(pstop) - int(pstart);
    // Until the driver has set up a ring with CURR inside it, frames vanish without raising any
    // status.
    if (ring <= 0 || curr < pstart || curr >= pstop) return false;
    // While an overrun is unacknowledged the receiver takes nothing.
    // The frame check sequence follows the data in the ring without being
    // counted: a frame whose count fills its last page exactly still takes
    // the next page.
    const u32 count_bytes = u32(frame.size()) + 4;
    // Header, data and check sequence together: 248 bytes of data fill 256 and take one page; 252
    // make a count of 256 but fill 260, so two.
    const int pages = int((count_bytes + 4 + 255) >> 8);
    // With a ring of 0x4C to 0x80, CURR 0x7E and BNRY 0x50, this gives 6: two pages to the end and
    // four from the start. CURR equal to BNRY means no room, not an empty ring.
    const int free_pages = (int(bnry) - int(curr) + ring) % ring;
    if ((isr & isr_ovw) || pages > free_pages) {
        isr |= isr_ovw;
        count(2);
        return false;
    }
    int next = curr + pages;
    if (next >= pstop) next -= ring;
    const u32 lo = u32(pstart) << 8, hi = u32(pstop) << 8;
    u32 at = u32(curr) << 8;
    auto put = [&](u8 v) {
        mem[at] = v;
        if (++at == hi) at = lo;
    };
    put(status);
    put(u8(next));
    put(u8(count_bytes));
    put(u8(count_bytes >> 8));
    for (u8 b : frame) put(b);
    // The check sequence is only a placeholder of zeros, not a computed one.
    for (int i = 0; i < 4; i++) put(0);
    curr = u8(next);
    rsr = status;
    isr |= isr_prx;
    return true;
}

bool chip::receive(const std::vector<u8>& frame, rx_fault fault)
{
    std::lock_guard g(lock);
    if (!running) return false;
    if (!accepts(frame)) return false;
    // Damaged frames come before the monitor check, so they are counted in monitor mode too.
    if (fault != rx_fault::none) {
        count(fault == rx_fault::alignment ? 0 : 1);
        isr |= isr_rxe;
        if (!(rcr & rcr_sep)) return false;
        return store(frame, fault == rx_fault::alignment ? rsr_fae : rsr_crc);
    }
    if (rcr & rcr_mon) {
        count(2);
        return false;
    }
    return store(frame, u8(rsr_prx | ((frame[0] & 1) ? rsr_phy : 0)));
}

void chip::dma_step()
{
    // Wrapping here lets one transfer read a frame that runs over the end of the ring: with pstop
    // 0x80 and pstart 0x4C, 0x7FFF is followed by 0x4C00.
    if (++rsar == u16(u32(pstop) << 8) && pstop > pstart) rsar = u16(u32(pstart) << 8);
    if (rbcr > 0 && --rbcr == 0) {
        isr |= isr_rdc;
        // The finished DMA command gives way to the idle one: 0x0A becomes 0x22.
        cr = u8((cr & ~0x38) | 0x20);
    }
}

u8 chip::dma_read()
{
    u8 v = 0xFF;
    if (rsar < 32)
        v = mem[rsar];
    else if (rsar >= ram_start && rsar < ram_end)
        v = mem[rsar];
    dma_step();
    return v;
}

void chip::dma_write(u8 v)
{
    if (rsar >= ram_start && rsar < ram_end) mem[rsar] = v;
    dma_step();
}

// STP stops the chip and STA starts it; a command with neither (a page
// switch) leaves it as it is, and reading CR shows the state.
void chip::command(u8 v)
{
    // Stop wins when a command carries both bits.
    if (v & cr_stp) {
        running = false;
        isr |= isr_rst;
    } else if (v & cr_sta) {
        running = true;
        isr &= u8(~isr_rst);
    }
    // The start and stop bits come from running, not from v: writing 0x60 to a started chip reads
    // back as 0x62. The transmit bit shows only while a transmission is held.
    cr = u8((v & 0xF8 & ~cr_txp) | (running ? cr_sta : cr_stp));
    if ((v & cr_txp) && running) start_transmit();
    if (transmitting) cr |= cr_txp;
}

u8 chip::read_register(u16 reg)
{
    if (reg == 0) return cr;
    switch (page()) {
    case 0:
        switch (reg) {
        case 3: return bnry;
        case 4: return tsr;
        case 5: return ncr;
        case 7: return isr;
        case 8: return u8(rsar);
        case 9: return u8(rsar >> 8);
        case 12: return rsr;
        case 13:
        case 14:
        case 15: {
            // The tally counters clear when read.
            const u8 v = cntr[reg - 13];
            cntr[reg - 13] = 0;
            return v;
        }
        default: return 0;
        }
    case 1:
        if (reg <= 6) return par[reg - 1];
        if (reg == 7) return curr;
        return mar[reg - 8];
    case 2:
        switch (reg) {
        case 1: return pstart;
        case 2: return pstop;
        case 4: return tpsr;
        case 12: return rcr;
        case 13: return tcr;
        case 14: return dcr;
        case 15: return imr;
        default: return 0xFF;
        }
    default: return 0xFF;
    }
}

void chip::write_register(u16 reg, u8 v)
{
    if (reg == 0) {
        command(v);
        return;
    }
    switch (page()) {
    case 0:
        switch (reg) {
        case 1: pstart = v; break;
        case 2: pstop = v; break;
        case 3: bnry = v; break;
        case 4: tpsr = v; break;
        case 5: tbcr = u16((tbcr & 0xFF00) | v); break;
        case 6: tbcr = u16((tbcr & 0x00FF) | v << 8); break;
        // Writing a one clears that bit, except isr_rst: 0xC1 acknowledged with 0x40 leaves 0x81.
        case 7: isr &= u8(~(v & 0x7F)); break;
        case 8: rsar = u16((rsar & 0xFF00) | v); break;
        case 9: rsar = u16((rsar & 0x00FF) | v << 8); break;
        case 10: rbcr = u16((rbcr & 0xFF00) | v); break;
        case 11: rbcr = u16((rbcr & 0x00FF) | v << 8); break;
        case 12: rcr = v; break;
        case 13: tcr = v; break;
        case 14: dcr = v; break;
        case 15: imr = v; break;
        }
        break;
    case 1:
        if (reg <= 6)
            par[reg - 1] = v;
        else if (reg == 7)
            curr = v;
        else
            mar[reg - 8] = v;
        break;
    default: break;  // pages 2 and 3 are read-only here
    }
}

u32 chip::io(bool write, u16 offset, u32 value, unsigned width)
{
    if (before_access) {
        u8 at;
        {
            // The lock is let go before the callback, which may call receive and would otherwise
            // deadlock.
            std::lock_guard g(lock);
            at = page();
        }
        before_access({write, offset, u8(width), write ? value : 0, at});
    }
    std::lock_guard g(lock);
    // Taken before the access, since a CR write may switch the page.
    const u8 at_page = page();
    u32 result = 0;
    if (offset < data_port) {
        if (write)
            write_register(offset, u8(value));
        else
            result = read_register(offset);
    } else if (offset < 0x18) {
        const bool words = width == 2;
        if (write) {
            u8 lo = u8(value), hi = u8(value >> 8);
            if (words && (dcr & dcr_wts) && (dcr & dcr_bos)) std::swap(lo, hi);
            dma_write(lo);
            if (words) dma_write(hi);
        } else {
            // The initializers run left to right, so the lower card address lands in lo: bytes
            // 0x34, 0x12 read as 0x1234.
            u8 lo = dma_read(), hi = words ? dma_read() : 0;
            if (words && (dcr & dcr_wts) && (dcr & dcr_bos)) std::swap(lo, hi);
            result = words ? u32(lo | hi << 8) : lo;
        }
    } else if (offset == reset_port) {
        if (!write) reset();
    }
    if (tracing) trace.push_back({write, offset, u8(width), write ? value : result, at_page});
    return result;
}

}  // namespace ne2000
