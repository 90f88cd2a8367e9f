// The key a user's password opens the private part of its record with. Records written now
// carry a random salt and a count of PBKDF2-HMAC-SHA256 rounds, so that every guess at a
// stolen record costs that many rounds and no table of guesses serves two records. Records
// of the older form (the password enciphered under itself, no salt) are still read: their
// version byte lacks kSaltedRecordFlag, which no record of that form ever carried.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/byte_stream.h"

namespace qel {

inline constexpr uint8_t kSaltedRecordFlag = 0x80;

struct TPasswordKeyParams {
  uint32_t rounds = 0;  // 0: the older form, without salt
  std::string salt;
};

// Fresh parameters for a record written now.
TPasswordKeyParams NewPasswordKeyParams();
// The password text of the record cipher for the private part.
std::string PasswordKeyText(const std::string& password, const TPasswordKeyParams& params);
// Stored form: rounds (4 bytes) and the salt as a short string. Reading refuses a count
// of rounds outside the bounds a login can afford, before any round is run.
void WritePasswordKeyParams(TStream& stream, const TPasswordKeyParams& params);
TPasswordKeyParams ReadPasswordKeyParams(TStream& stream);

}  // namespace qel
