// One signing key for a whole test program: the safe-prime search is the slow part.
#pragma once

#include "security/elgamal.h"

namespace qel::test {

inline const TPublicKey& SigningKey() {
  static const TPublicKey key = GenerateKey(256);
  return key;
}

inline TPublicKey CheckOnlyKey() {
  TPublicKey key = SigningKey();
  key.x.Clear();
  return key;
}

}  // namespace qel::test
