// The installation's checking key: the public part (p, g, y) of the key that signs the
// security records, written once by qelmkusers beside the program in an owner-only file
// and read by every login. A user or group record is believed only when it opens and
// verifies against this key, so whoever can write a record (a user of the security
// methods, or of the database) cannot make a user or group of a key of his own.
#pragma once

#include <string>

#include "security/elgamal.h"

namespace qel {

inline constexpr char kTrustAnchorFileName[] = "qelsecurity.key";

// Writes the key's checking part (never x) to the file, owner-only, whole or not at all.
void WriteTrustAnchor(const std::string& path, const TPublicKey& key);
// The key in the file. Raises Exception, naming the file, when it is missing, writable by
// anyone but its owner, or holds no key.
TPublicKey ReadTrustAnchor(const std::string& path);
// Writes the text under a temporary name, flushed and renamed: the file, owner-only, is
// either whole or absent. Raises Exception naming the file.
void WriteOwnerOnlyFile(const std::string& path, const std::string& text);
// The file beside the running program.
std::string TrustAnchorPath();

}  // namespace qel
