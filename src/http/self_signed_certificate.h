// The certificate a secure port uses when none was configured: a self-signed one for the
// local host, made once. The private key file is owner-only from its creation on.
#pragma once

#include <string>

namespace qel {

// Writes a new P-256 key and a certificate for "localhost" and 127.0.0.1 (valid for ten
// years) as PEM files, each written whole to a new file and renamed into place. Raises
// EHttpApiServer on failure.
void MakeSelfSignedCertificate(const std::string& certificate_file,
                               const std::string& private_key_file);

}  // namespace qel
