// ElGamal signatures over the digest texts of security records, and the key forms that
// records and logins carry. Every signature draws its own k from the system's randomness:
// a k that is small, predictable or used twice gives the signing exponent away, so the
// k a stored private part carries is kept only to be written back, never signed with.
#pragma once

#include <string>
#include <string_view>

#include "security/big_int.h"

namespace qel {

struct TPublicKey {
  BigInt p;  // the prime modulus
  BigInt g;  // the generator
  BigInt y;  // g^x mod p
  BigInt x;  // the signing exponent; empty in a key that only checks
};

// The per-signature value a stored private part carries (read and written back only).
struct TPrivateKey {
  BigInt k;
};

// Both numbers as big-endian base-256 byte strings.
struct TSignature {
  std::string a;
  std::string b;
};

// The key text: p, g, y and x as binary-digit texts, each followed by ";". Reading assigns
// the pieces in that order; a number without a piece keeps its value.
void KeyFromText(std::string_view text, TPublicKey& key);
std::string KeyToText(const TPublicKey& key);
// The password of the record cipher: the decimal texts of g, p and y joined by "|".
std::string KeyToCipherText(const TPublicKey& key);

// Upper-case hexadecimal digits become four bits each; every other character nothing.
BigInt HexToBigInt(std::string_view text);
// Uniform below 2^bits, from the system's randomness.
BigInt RandomBigInt(unsigned bits);

bool VerifySignature(const TPublicKey& key, std::string_view message, const TSignature& signature);
// Signs with a fresh k and checks the result. Raises EAssertionFailed when
// the key lacks p, g, y or x.
bool SignText(const TPublicKey& key, std::string_view message, TSignature& signature);
// SignText until the signature checks, at most a bounded number of times (a key whose y is
// not g^x never checks); raises Exception when no attempt succeeds.
void SignUntilValid(const TPublicKey& key, std::string_view message, TSignature& signature);

// A new key with a safe prime p of the given size, for setting up a security store.
TPublicKey GenerateKey(unsigned bits);

}  // namespace qel
