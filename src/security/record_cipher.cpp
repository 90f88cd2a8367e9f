/*
 * Enciphers and deciphers whole texts under a password, giving output as long as the raw input.
 * Each call builds its own TwofishChain, because the chain's feedback changes with every full
 * block and must start afresh for each text. Hexadecimal is handled outside the chain, which sees
 * raw bytes only.
 */
#include "security/record_cipher.h"

#include <nettle/twofish.h>

#include <cstring>

#include "security/digest.h"
#include "security/ripemd256.h"

namespace qel {
namespace {

constexpr size_t kBlock = TWOFISH_BLOCK_SIZE;

class TwofishChain {
 public:
  explicit TwofishChain(std::string_view password) {
    const TRipemd256Digest key = Ripemd256(password);
    twofish256_set_key(&context_, key.data());
    uint8_t ones[kBlock];
    std::memset(ones, 0xFF, kBlock);
    twofish_encrypt(&context_, kBlock, feedback_, ones);
  }
  ~TwofishChain() {
    std::memset(&context_, 0, sizeof context_);
    std::memset(feedback_, 0, sizeof feedback_);
  }
  TwofishChain(const TwofishChain&) = delete;
  TwofishChain& operator=(const TwofishChain&) = delete;

  // Handles one text per object, since feedback_ is left changed. An input of 20 bytes runs one
  // block of 16 through the chain, then 4 bytes through the tail step.
  std::string Run(std::string_view input, bool encipher) {
    std::string output(input.size(), '\0');
    const auto* in = reinterpret_cast<const uint8_t*>(input.data());
    auto* out = reinterpret_cast<uint8_t*>(output.data());
    size_t at = 0;
    for (; at + kBlock <= input.size(); at += kBlock) {
      uint8_t block[kBlock];
      if (encipher) {
        // C = E(P xor F); F = C xor F
        for (size_t i = 0; i < kBlock; ++i) block[i] = in[at + i] ^ feedback_[i];
        twofish_encrypt(&context_, kBlock, out + at, block);
        // Both directions fold the enciphered block into the feedback, so deciphering passes
        // through the same feedback values as enciphering did.
        for (size_t i = 0; i < kBlock; ++i) feedback_[i] ^= out[at + i];
      } else {
        // P = D(C) xor F; F = C xor F
        twofish_decrypt(&context_, kBlock, block, in + at);
        for (size_t i = 0; i < kBlock; ++i) {
          out[at + i] = block[i] ^ feedback_[i];
          feedback_[i] ^= in[at + i];
        }
      }
    }
    if (at < input.size()) {
      // A partial last block, either way: xor with the encrypted feedback.
      uint8_t pad[kBlock];
      // Nettle's block functions take whole blocks only. Encrypting the feedback in both
      // directions gives the same pad, and a second xor with it restores the text.
      twofish_encrypt(&context_, kBlock, pad, feedback_);
      for (size_t i = 0; at + i < input.size(); ++i) out[at + i] = in[at + i] ^ pad[i];
    }
    return output;
  }

 private:
  twofish_ctx context_;
  uint8_t feedback_[kBlock];
};

}  // namespace

std::string RecordEncipher(std::string_view password, std::string_view plain,
                           TCipherTextFormat format) {
  std::string enciphered = TwofishChain(password).Run(plain, true);
  return format == TCipherTextFormat::kHex ? HexText(enciphered) : enciphered;
}

std::string RecordDecipher(std::string_view password, std::string_view enciphered,
                           TCipherTextFormat format) {
  if (format == TCipherTextFormat::kHex) {
    return TwofishChain(password).Run(HexBytes(enciphered), false);
  }
  return TwofishChain(password).Run(enciphered, false);
}

}  // namespace qel
