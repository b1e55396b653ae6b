// Loading a module file: signature, form, version magic and dependencies
// first, then imports, placement below 2 GiB and relocation, exports and
// parameters.  Nothing of the module runs until all of that has passed.
#include <gnutls/gnutls.h>
#include <gnutls/pkcs7.h>
#include <gnutls/x509.h>
#include <cstdio>
#include <cstring>

#include "io/read_file.h"
#include "host.h"
#include "net_host.h"

namespace modhost {
namespace {

// Owns the GnuTLS objects of one verification, so each early return in verify_signature releases
// what exists by then. A null member means that object was not created.
struct gnutls_handles {
    gnutls_pkcs7_t pkcs7 = nullptr;
    gnutls_x509_crt_t cert = nullptr;
    gnutls_x509_trust_list_t trust = nullptr;
    // Once the trust list exists the certificate is released through it, so the certificate is
    // freed on its own only when no list was made; doing both would free it twice.
    ~gnutls_handles()
    {
        if (pkcs7) gnutls_pkcs7_deinit(pkcs7);
        if (trust) gnutls_x509_trust_list_deinit(trust, 1);  // frees the certificate too
        else if (cert) gnutls_x509_crt_deinit(cert);
    }
};

}  // namespace

// Splits the file into object and signature, checks the signature over the object against the one
// certificate, and reports the object's length. `*object_size` is written only on success; on
// failure `*error` says why, with a file offset where the fault lies in the file.
bool verify_signature(modfile::bytes file, const std::string& cert_path, size_t* object_size, std::string* error)
{
    modfile::signed_parts parts;
    modfile::error e;
    if (!modfile::split_signed(file, &parts, &e)) {
        *error = at_offset(e.offset, e.message);
        return false;
    }
    std::string why;
    if (!check_signed_data_outline(parts.der, &why)) {
        *error = at_offset(parts.object.size(), why);
        return false;
    }
    std::vector<u8> pem;
    if (!tool_io::read_file(cert_path, modfile::pem_limit, &pem, &why)) {
        *error = "trusted certificate " + cert_path + ": " + why;
        return false;
    }
    gnutls_handles h;
    // The signature is taken to start where the object ends, so the object's length doubles as the
    // file offset in the signature messages below.
    const u64 der_at = parts.object.size();
    gnutls_datum_t cert_datum{pem.data(), unsigned(pem.size())};
    if (gnutls_x509_crt_init(&h.cert) < 0 || gnutls_x509_crt_import(h.cert, &cert_datum, GNUTLS_X509_FMT_PEM) < 0) {
        *error = "trusted certificate " + cert_path + " is not a PEM certificate";
        return false;
    }
    // gnutls_x509_trust_list_add_cas returns the number of certificates added, not a status, hence
    // the comparison with 1.
    if (gnutls_x509_trust_list_init(&h.trust, 0) < 0 || gnutls_x509_trust_list_add_cas(h.trust, &h.cert, 1, 0) != 1) {
        *error = "cannot build the trust list";
        return false;
    }
    gnutls_datum_t der{const_cast<u8*>(parts.der.data()), unsigned(parts.der.size())};
    int rc;
    if (gnutls_pkcs7_init(&h.pkcs7) < 0 || (rc = gnutls_pkcs7_import(h.pkcs7, &der, GNUTLS_X509_FMT_DER)) < 0) {
        *error = at_offset(der_at, "signature: not a PKCS#7 structure");
        return false;
    }
    // With exactly one signer, index 0 in the calls below covers the whole signature; a second
    // signer would otherwise go unexamined.
    if (gnutls_pkcs7_get_signature_count(h.pkcs7) != 1) {
        *error = at_offset(der_at, "signature: want exactly one signer");
        return false;
    }
    gnutls_pkcs7_signature_info_st info;
    if (gnutls_pkcs7_get_signature_info(h.pkcs7, 0, &info) < 0) {
        *error = at_offset(der_at, "signature: unreadable signer information");
        return false;
    }
    // Both facts are copied out before the deinit, which frees what `info` points to. Only the
    // presence of attributes matters, so a bool is enough.
    const auto algo = info.algo;
    const bool attrs = info.signed_attrs != nullptr;
    gnutls_pkcs7_signature_info_deinit(&info);
    if (algo != GNUTLS_SIGN_GOST_256) {
        *error = at_offset(der_at, std::string("signature: algorithm ") + (gnutls_sign_get_name(algo) ? gnutls_sign_get_name(algo) : "unknown") +
                                ", want GOST R 34.10-2012 with GOST R 34.11-2012 (256-bit)");
        return false;
    }
    // With signed attributes present, PKCS#7 signs the attributes, which carry a digest of the
    // content, instead of the content directly. Only the direct form is accepted.
    if (attrs) {
        *error = at_offset(der_at, "signature: signed attributes present");
        return false;
    }
    // The signature is detached, so the object's bytes are handed over separately. The casts are
    // needed because gnutls_datum_t has a non-const pointer.
    gnutls_datum_t content{const_cast<u8*>(parts.object.data()), unsigned(parts.object.size())};
    rc = gnutls_pkcs7_verify(h.pkcs7, h.trust, nullptr, 0, 0, &content, 0);
    if (rc < 0) {
        *error = at_offset(der_at, std::string("signature: does not verify: ") + gnutls_strerror(rc));
        return false;
    }
    *object_size = parts.object.size();
    return true;
}

// Builds the module in a local and moves it to `*out` only at the very end, so a caller sees
// either a complete module or an untouched one. Failures up to and including placement return
// directly; later ones go through `undo`, which also releases the placed module.
bool prepare(std::vector<u8> file, const std::vector<std::string>& args, const settings& s, loaded_module* out,
             std::string* error)
{
    loaded_module m;
    size_t object_size = 0;
    if (!verify_signature(file, s.cert_path, &object_size, error)) return false;
    // Cuts the signature off, so that the parser sees exactly the bytes that were verified.
    file.resize(object_size);
    m.file = std::move(file);

    modfile::error e;
    auto fail = [&](const modfile::error& fe) {
        *error = at_offset(fe.offset, fe.message);
        return false;
    };
    if (!modfile::parse_object(m.file, &m.object, &e)) return fail(e);
    if (!modfile::check_form(m.object, {{}, s.release}, &e)) return fail(e);
    const auto& obj = m.object;

    std::vector<modfile::modinfo_entry> info;
    if (!modfile::parse_modinfo(obj, &info, &e)) return fail(e);
    // If a key occurs more than once, the last value wins.
    for (const auto& i : info) {
        if (i.key == "name") m.name = i.value;
        if (i.key == "depends") m.depends = i.value;
    }
    std::vector<std::string> deps;
    // Splits at commas: "a,b" gives "a" at p=0 and "b" at p=2, then p=4 ends the loop. An empty
    // list gives no names, while "a," gives "a" and an empty name, which is then looked up like
    // the others.
    for (size_t p = 0; !m.depends.empty() && p <= m.depends.size();) {
        size_t c = m.depends.find(',', p);
        if (c == std::string::npos) c = m.depends.size();
        deps.push_back(m.depends.substr(p, c - p));
        p = c + 1;
    }
    if (module_loaded(m.name)) {
        *error = "module " + m.name + " is already loaded";
        return false;
    }
    for (const auto& d : deps)
        if (!module_loaded(d)) {
            *error = "module " + m.name + " depends on " + d + ", which is not loaded";
            return false;
        }

    // Imports: each one the host or a module named in `depends` provides.
    std::vector<u64> import_address(obj.symbols.size(), 0);
    // Symbol 0 is ELF's reserved null entry. The address table is indexed by symbol number, and
    // defined symbols keep 0 in it.
    for (u32 i = 1; i < obj.symbols.size(); ++i) {
        if (obj.symbols[i].shndx != elf64::shn_undef) continue;
        const auto nm = obj.symbol_names[i];
        const export_entry* x = find_export(nm);
        if (!x) {
            *error = "module " + m.name + " imports " + std::string(nm) + ", which the host does not provide";
            return false;
        }
        // An empty owner skips the dependency test. Any other owner must be named in `depends`,
        // even though its module is loaded and the symbol was found.
        if (*x->owner) {
            bool named = false;
            for (const auto& d : deps) named |= d == x->owner;
            if (!named) {
                *error = "module " + m.name + " imports " + std::string(nm) + " from " + x->owner + " but does not depend on it";
                return false;
            }
        }
        import_address[i] = reinterpret_cast<u64>(x->address);
    }

    if (!place(&m, import_address, error)) return false;
    // Releases the placed module, then answers false so callers can return it directly.
    auto undo = [&](const std::string& why) {
        *error = why;
        release(&m);
        return false;
    };

    // Exports, each field relative to its own place.
    if (const u32 ks = obj.find("__ksymtab")) {
        const u64 n = obj.sections[ks].size / sizeof(kernel_symbol);
        for (u64 k = 0; k < n; ++k) {
            const auto* e = reinterpret_cast<const kernel_symbol*>(m.section_address[ks]) + k;
            // The offset counts from the field itself, not from the entry or section: a field at
            // 0x1000 holding 0x20 refers to 0x1020. The fields are therefore read in their placed
            // position, not in the file image.
            const u8* value = reinterpret_cast<const u8*>(&e->value_offset) + e->value_offset;
            const char* name = reinterpret_cast<const char*>(&e->name_offset) + e->name_offset;
            if (find_export(name))
                return undo(at_offset(obj.sections[ks].offset + k * sizeof(kernel_symbol), std::string("export ") + name + " clashes with a symbol the host already offers"));
            m.exports.emplace_back(name, value);
        }
    }
    for (const auto& a : args) {
        // The first '=' splits, so "a=b=c" sets `a` to "b=c". "a=" passes an empty value on, and
        // "=b" is refused.
        const auto eq = a.find('=');
        if (eq == std::string::npos || eq == 0) return undo("argument \"" + a + "\" is not name=value");
        const std::string pname = a.substr(0, eq);
        kernel_param* kp = nullptr;
        for (auto* p : m.params)
            if (pname == p->name) kp = p;
        if (!kp) return undo("module " + m.name + " has no parameter " + pname);
        // The setter gets a pointer into the argument itself, just past the '='. Arguments apply
        // in the order given, so a repeated name is set again.
        const int rc = kp->ops->set(a.c_str() + eq + 1, kp);
        if (rc < 0) return undo("parameter " + pname + ": value \"" + a.substr(eq + 1) + "\" refused (" + std::to_string(rc) + ")");
    }
    *out = std::move(m);
    return true;
}

// Returns init's result, with a missing init counting as success. Only a module whose init
// returned 0 joins the running ones, so `stop` must not follow a failed start.
int start(loaded_module* m)
{
    // Module code reaches per-processor data through GS, so the thread must be a processor before
    // init runs. A thread that already chose one keeps it.
    if (current_processor() < 0) enter_processor(0);
    const int rc = m->init ? m->init() : 0;
    if (rc == 0) add_running(*m);
    return rc;
}

// Changes only the print bit of each debug site and leaves the other flags alone. Does nothing
// when the module has no such section or it was not placed.
void enable_debug_sites(const loaded_module& m, bool on)
{
    const u32 idx = m.object.find("__dyndbg");
    if (!idx || !m.section_address[idx]) return;
    auto* site = reinterpret_cast<_ddebug*>(m.section_address[idx]);
    for (u64 k = 0; k < m.object.sections[idx].size / sizeof(_ddebug); ++k)
        site[k].flags = on ? site[k].flags | ddebug_flag_print : site[k].flags & ~ddebug_flag_print;
}

void stop(loaded_module* m)
{
    // Exit runs while the module is still listed as running; it leaves the list afterwards.
    if (m->exit) m->exit();
    remove_running(*m);
}

run_result run(loaded_module* m, const settings& s, FILE* out)
{
    run_result r;
    // Both readings are taken before init, so what existed or went wrong earlier is not charged to
    // this module.
    const live_counts before = live_objects();
    const long errors_before = host_errors();
    std::fprintf(out, "module %s: loaded\n", m->name.c_str());
    // Flushed before any module code runs, so the line is out even if init crashes.
    std::fflush(out);
    const int rc = start(m);
    // A failed init skips suites, devices and exit, but the leak and misuse checks below still
    // apply to it.
    if (rc != 0) {
        std::fprintf(out, "module %s: init returned %d, module not loaded\n", m->name.c_str(), rc);
        r.init_failed = true;
    } else {
        for (auto* suite : m->suites) run_suite(suite, *m, s, out, &r);
        report_devices(out);
        if (s.burst > 0 && !burst_devices(s.burst, out)) ++r.failed;
        stop(m);
        std::fprintf(out, "module %s: unloaded\n", m->name.c_str());
    }
    // Whatever the module made, it must have given back.
    const live_counts after = live_objects();
    // Any difference counts, also a negative one, where the module released more than it made.
    if (after.devices != before.devices || after.percpu_blocks != before.percpu_blocks) {
        std::fprintf(out, "module %s: left %ld devices and %ld per-processor blocks behind\n", m->name.c_str(),
                     after.devices - before.devices, after.percpu_blocks - before.percpu_blocks);
        ++r.failed;
    }
    if (host_errors() != errors_before) {
        std::fprintf(out, "module %s: misused %ld host services\n", m->name.c_str(), host_errors() - errors_before);
        ++r.failed;
    }
    return r;
}

}  // namespace modhost
