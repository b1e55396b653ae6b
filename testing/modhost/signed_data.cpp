// The outline of the signature's SignedData structure, checked before the
// cryptographic verification.  The verifier judges the signer's own fields;
// the outline pins what it does not look at: one digest algorithm in the
// structure's digest list, and that one GOST R 34.11-2012 (256-bit); content
// of type data and absent (the signature is detached); one certificate and
// one signer.
#include <cstring>
#include <string>

#include "host.h"

namespace modhost {
namespace {

struct tlv {
    u8 tag = 0;
    modfile::bytes body;
    size_t size = 0;  // whole item
};

bool read_tlv(modfile::bytes in, tlv* out)
{
    if (in.size() < 2) return false;
    size_t len = in[1], hdr = 2;
    if (len & 0x80) {
        const size_t n = len & 0x7F;
        if (n == 0 || n > 3 || in.size() < 2 + n) return false;
        len = 0;
        for (size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
        hdr = 2 + n;
    }
    if (in.size() - hdr < len) return false;
    out->tag = in[0];
    out->body = in.subspan(hdr, len);
    out->size = hdr + len;
    return true;
}

// Splits a constructed item into at most `max` children; false if it has
// more or is malformed.
bool children(const tlv& parent, tlv* kids, size_t max, size_t* count)
{
    size_t n = 0;
    modfile::bytes rest = parent.body;
    while (!rest.empty()) {
        if (n == max || !read_tlv(rest, &kids[n])) return false;
        rest = rest.subspan(kids[n].size);
        ++n;
    }
    *count = n;
    return true;
}

bool is_oid(const tlv& t, const u8* oid, size_t len)
{
    return t.tag == 0x06 && t.body.size() == len && std::memcmp(t.body.data(), oid, len) == 0;
}

constexpr u8 oid_signed_data[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};  // 1.2.840.113549.1.7.2
constexpr u8 oid_data[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};         // 1.2.840.113549.1.7.1
constexpr u8 oid_gost_digest_256[] = {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};     // 1.2.643.7.1.1.2.2

}  // namespace

bool check_signed_data_outline(modfile::bytes der, std::string* error)
{
    tlv top, ci[3], sdw[2], sd[6], digests[2], alg[3], content[3], certs[2], signers[2];
    size_t n = 0;
    auto bad = [&](const char* what) {
        *error = std::string("signature: ") + what;
        return false;
    };
    if (!read_tlv(der, &top) || top.tag != 0x30 || top.size != der.size()) return bad("not one DER SEQUENCE");
    if (!children(top, ci, 3, &n) || n != 2 || !is_oid(ci[0], oid_signed_data, sizeof oid_signed_data) || ci[1].tag != 0xA0)
        return bad("not a SignedData structure");
    if (!children(ci[1], sdw, 2, &n) || n != 1 || sdw[0].tag != 0x30) return bad("not a SignedData structure");
    if (!children(sdw[0], sd, 6, &n) || n != 5) return bad("SignedData without exactly version, digests, content, certificates and signers");
    if (sd[0].tag != 0x02 || sd[0].body.size() != 1 || sd[0].body[0] != 1) return bad("SignedData version is not 1");
    if (sd[1].tag != 0x31 || !children(sd[1], digests, 2, &n) || n != 1) return bad("digest list does not hold exactly one algorithm");
    if (digests[0].tag != 0x30 || !children(digests[0], alg, 3, &n) || n < 1 || n > 2 ||
        !is_oid(alg[0], oid_gost_digest_256, sizeof oid_gost_digest_256) || (n == 2 && (alg[1].tag != 0x05 || !alg[1].body.empty())))
        return bad("digest list does not name GOST R 34.11-2012 (256-bit)");
    if (sd[2].tag != 0x30 || !children(sd[2], content, 3, &n) || n != 1 || !is_oid(content[0], oid_data, sizeof oid_data))
        return bad("content is not detached data");
    if (sd[3].tag != 0xA0 || !children(sd[3], certs, 2, &n) || n != 1) return bad("not exactly one certificate");
    if (sd[4].tag != 0x31 || !children(sd[4], signers, 2, &n) || n != 1) return bad("not exactly one signer");
    return true;
}

}  // namespace modhost
