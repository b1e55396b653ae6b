// Signing through libcrypto with the GOST engine: OpenSSL knows the GOST
// algorithms only through it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "modsign.h"

#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "io/read_file.h"

namespace modsign {
namespace {

// Empties libcrypto's error queue, oldest first, joining the entries with "; ". Draining it also
// keeps these errors from turning up in a later message.
std::string openssl_errors()
{
    std::string out;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out.empty() ? "no detail from libcrypto" : out;
}

// Loads the engine once per process. The static is set only after all steps succeed, so a failed
// call can be tried again, and the engine stays referenced from then on.
bool load_engine(std::string* error)
{
    static ENGINE* engine = nullptr;
    if (engine) return true;
    ENGINE* e = ENGINE_by_id("gost");
    if (!e || !ENGINE_init(e)) {
        *error = "the GOST engine of OpenSSL is not available (" + openssl_errors() + ")";
        if (e) ENGINE_free(e);
        return false;
    }
    // As the default, the engine serves the key parsing, digest lookup and signing in sign()
    // without being passed to them.
    if (!ENGINE_set_default(e, ENGINE_METHOD_ALL)) {
        *error = "cannot make the GOST engine the default (" + openssl_errors() + ")";
        return false;
    }
    engine = e;
    return true;
}

// The whole PEM file in memory: a directory or a device named as a key is
// refused with its reason, and reading stops at the size limit.
BIO* read_pem(const std::string& path, const char* what, std::vector<u8>* bytes, std::string* error)
{
    std::string why;
    if (!tool_io::read_file(path, modfile::pem_limit, bytes, &why)) {
        *error = std::string("signing ") + what + " " + path + ": " + why;
        return nullptr;
    }
    static const char empty = 0;  // an empty file still needs a buffer address
    BIO* b = BIO_new_mem_buf(bytes->empty() ? &empty : static_cast<const void*>(bytes->data()), int(bytes->size()));
    if (!b) *error = "out of memory";
    return b;
}

}  // namespace

// Produces a detached CMS signature in DER. The output vector is assigned only on success.
bool sign(modfile::bytes object, const std::string& key_path, const std::string& cert_path,
          std::vector<u8>* der, std::string* error)
{
    // Check the files before the engine: a missing key is the common fault.
    std::vector<u8> key_pem, cert_pem;
    BIO* kf = read_pem(key_path, "key", &key_pem, error);
    if (!kf) return false;
    BIO* cf = read_pem(cert_path, "certificate", &cert_pem, error);
    if (!cf) {
        BIO_free(kf);
        return false;
    }
    bool ok = false;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    BIO* in = nullptr;
    CMS_ContentInfo* cms = nullptr;
    unsigned char* out = nullptr;
    // Binary mode keeps the content from being converted as text, no attributes means that the
    // content's digest is signed directly, and detached leaves the content out of the result.
    // Partial keeps the structure open so that a signer can be added before CMS_final.
    const unsigned flags = CMS_BINARY | CMS_NOATTR | CMS_DETACHED | CMS_PARTIAL;
    // Runs once; a break on failure leads to the shared cleanup below. The pointers start as null,
    // which the free functions accept.
    do {
        if (!load_engine(error)) break;
        key = PEM_read_bio_PrivateKey(kf, nullptr, nullptr, nullptr);
        if (!key) {
            *error = "signing key " + key_path + " is not a PEM private key (" + openssl_errors() + ")";
            break;
        }
        cert = PEM_read_bio_X509(cf, nullptr, nullptr, nullptr);
        if (!cert) {
            *error = "signing certificate " + cert_path + " is not a PEM certificate (" + openssl_errors() + ")";
            break;
        }
        if (X509_check_private_key(cert, key) != 1) {
            *error = "signing key " + key_path + " does not match certificate " + cert_path;
            break;
        }
        const EVP_MD* md = EVP_get_digestbyname("md_gost12_256");
        if (!md) {
            *error = "GOST R 34.11-2012 (256-bit) digest unavailable (" + openssl_errors() + ")";
            break;
        }
        in = BIO_new_mem_buf(object.data(), int(object.size()));
        cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags);
        // CMS_add1_signer takes its own references to the certificate and key, so the ones held
        // here must still be freed.
        if (!in || !cms || !CMS_add1_signer(cms, cert, key, md, flags) || !CMS_final(cms, in, nullptr, flags)) {
            *error = "signing failed (" + openssl_errors() + ")";
            break;
        }
        // Because out is null, the encoder allocates the buffer itself, and it is released with
        // OPENSSL_free after the copy.
        const int n = i2d_CMS_ContentInfo(cms, &out);
        if (n <= 0) {
            *error = "DER encoding of the signature failed (" + openssl_errors() + ")";
            break;
        }
        der->assign(out, out + n);
        ok = true;
    } while (false);
    OPENSSL_free(out);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(kf);
    BIO_free(cf);
    return ok;
}

}  // namespace modsign
