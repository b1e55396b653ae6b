// Detached GOST R 34.10-2012 signatures over module objects.
#pragma once
#include <string>
#include <vector>

#include "modfile.h"

namespace modsign {

// Signs `object` with the key and certificate at the given PEM paths and
// returns the DER SignedData: GOST R 34.11-2012 (256-bit) digest, no signed
// attributes, no content, the certificate included.  On failure `error`
// says why; a missing or unreadable key is a failure, never a skip.
bool sign(modfile::bytes object, const std::string& key_path, const std::string& cert_path,
          std::vector<u8>* der, std::string* error);

}  // namespace modsign
