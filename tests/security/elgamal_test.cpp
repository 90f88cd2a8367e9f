// ElGamal signatures, key texts and the stored forms of numbers and signatures.
#include "security/elgamal.h"

#include <gtest/gtest.h>

#include <set>

#include "foundation/assertion.h"
#include "foundation/exception.h"
#include "security/digest.h"
#include "security/record_primitives.h"

namespace qel {
namespace {

// One key for the whole suite: safe-prime search is the slow part.
const TPublicKey& TestKey() {
  // The key is made at the first call and kept until the program ends. Callers get a const
  // reference, so a test that needs a changed key copies it first.
  static const TPublicKey key = GenerateKey(256);
  return key;
}

// The GMP calls used here take unsigned numbers, so a negative delta is subtracted by its
// magnitude.
BigInt Add(const BigInt& n, long delta) {
  BigInt result(n);
  if (delta >= 0) {
    mpz_add_ui(result.Set(), result.Get(), static_cast<unsigned long>(delta));
  } else {
    mpz_sub_ui(result.Set(), result.Get(), static_cast<unsigned long>(-delta));
  }
  return result;
}

// Every size a key is made in, down to the least allowed: p = 2q + 1 of exactly that many
// bits with q prime too, g of order p - 1 (neither g^2 nor g^q is 1) and y = g^x.
class GeneratedKey : public testing::TestWithParam<unsigned> {};

TEST_P(GeneratedKey, IsASafePrimeGroupOfTheSize) {
  const unsigned bits = GetParam();
  const TPublicKey key = bits == 256 ? TestKey() : GenerateKey(bits);
  EXPECT_EQ(mpz_sizeinbase(key.p.Get(), 2), bits);
  EXPECT_GT(mpz_probab_prime_p(key.p.Get(), 30), 0);
  // For an odd p, (p - 1) / 2 is q: with p = 11, 10 shifted right by one bit gives 5.
  BigInt q = Add(key.p, -1);
  mpz_fdiv_q_2exp(q.Set(), q.Get(), 1);
  EXPECT_GT(mpz_probab_prime_p(q.Get(), 30), 0);
  BigInt power;
  // The group has 2q elements, so an element's order can only be 1, 2, q or 2q. If neither g^2 nor
  // g^q is 1, only 2q is left and g generates the whole group.
  mpz_powm_ui(power.Set(), key.g.Get(), 2, key.p.Get());
  EXPECT_NE(mpz_cmp_ui(power.Get(), 1), 0);
  mpz_powm(power.Set(), key.g.Get(), q.Get(), key.p.Get());
  EXPECT_NE(mpz_cmp_ui(power.Get(), 1), 0);
  mpz_powm(power.Set(), key.g.Get(), key.x.Get(), key.p.Get());
  EXPECT_EQ(power, key.y);
}

INSTANTIATE_TEST_SUITE_P(Sizes, GeneratedKey, testing::Values(16u, 17u, 64u, 256u, 1024u));

TEST(ElGamal, KeysOfTheSameSizeDiffer) {
  EXPECT_NE(GenerateKey(128).p, GenerateKey(128).p);
}

TEST(ElGamal, SignaturesRoundTripAndUseAFreshKEachTime) {
  const TPublicKey& key = TestKey();
  // Checking uses a copy without x, which shows that the public part alone is enough.
  TPublicKey check_only = key;
  check_only.x.Clear();
  std::set<std::string> a_values;
  for (const std::string text : {"x", "hello", "", "\x01\x02\x03"}) {
    // The digest text is what gets signed, so even the empty input gives a message that is not
    // empty.
    const std::string message = DigestText(text);
    for (int i = 0; i < 3; ++i) {
      TSignature signature;
      SignUntilValid(key, message, signature);
      EXPECT_TRUE(VerifySignature(check_only, message, signature));
      a_values.insert(signature.a);
    }
  }
  // Four texts signed three times each give twelve signatures.
  EXPECT_EQ(a_values.size(), 12u);  // a = g^k: a repeated a would mean a repeated k
}

TEST(ElGamal, ForgedSignaturesAreRefused) {
  const TPublicKey& key = TestKey();
  const std::string message = DigestText("group record");
  TSignature good;
  SignUntilValid(key, message, good);
  const BigInt p_minus_one = Add(key.p, -1);

  struct Forgery {
    const char* what;
    TSignature signature;
    std::string message;
  };
  TSignature changed_a = good;
  // Flipping one bit makes sure the value differs from the good one, whatever that was.
  changed_a.a.back() = static_cast<char>(changed_a.a.back() ^ 1);
  TSignature changed_b = good;
  changed_b.b[0] = static_cast<char>(changed_b.b[0] ^ 0x10);
  std::string changed_message = message;
  // The digit becomes A, or B if it was already A, so the message always changes.
  changed_message[5] = changed_message[5] == 'A' ? 'B' : 'A';
  // The values of a and b sit on the edges of their ranges: 0, p and p + 1 for a, and 0, p - 1 and
  // p for b. The empty and altered entries follow.
  const Forgery forgeries[] = {
      {"a = 0", {std::string(1, '\0'), good.b}, message},
      {"a = p", {key.p.ToBytes(), good.b}, message},
      {"a = p + 1", {Add(key.p, 1).ToBytes(), good.b}, message},
      {"b = 0", {good.a, std::string(1, '\0')}, message},
      {"b = p - 1", {good.a, p_minus_one.ToBytes()}, message},
      {"b = p", {good.a, key.p.ToBytes()}, message},
      {"empty a", {"", good.b}, message},
      {"empty b", {good.a, ""}, message},
      {"changed a", changed_a, message},
      {"changed b", changed_b, message},
      {"changed message", good, changed_message},
      {"empty message", good, ""},
  };
  // The untouched signature is checked first, so the refusals below come from the changes and not
  // from a bad key or message.
  EXPECT_TRUE(VerifySignature(key, message, good));
  for (const Forgery& f : forgeries) {
    EXPECT_FALSE(VerifySignature(key, f.message, f.signature)) << f.what;
  }
  TPublicKey no_y = key;
  no_y.y.Clear();
  // A key without y makes the check answer false, not throw.
  EXPECT_FALSE(VerifySignature(no_y, message, good));
}

// Without the check a < p, one signature on m yields one on any m' (u = m'/m mod p-1,
// b' = b·u, a' ≡ a·u mod p-1 and a' ≡ a mod p): the forged pair meets the equation.
TEST(ElGamal, ForgeryFromAnotherSignatureNeedsAnOutOfRangeAAndIsRefused) {
  const TPublicKey& key = TestKey();
  BigInt p_minus_one(key.p);
  mpz_sub_ui(p_minus_one.Set(), key.p.Get(), 1);
  std::string message;
  BigInt m_inverse(0);
  // The number m has an inverse modulo p - 1 = 2q only if it is odd and not a multiple of q. About
  // half of the digests end in a character with an odd code, so a few tries are normally enough.
  for (int i = 0; i < 200; ++i) {
    message = DigestText("signed " + std::to_string(i));
    const BigInt m = BigInt::FromBytes(message);
    if (mpz_invert(m_inverse.Set(), m.Get(), p_minus_one.Get()) != 0) break;
    // An empty message after the loop means no digest could be inverted, and the assertion below
    // then stops the test.
    message.clear();
  }
  ASSERT_FALSE(message.empty());
  TSignature good;
  SignUntilValid(key, message, good);
  const std::string target = DigestText("never signed");
  const BigInt a = BigInt::FromBytes(good.a);
  const BigInt b = BigInt::FromBytes(good.b);
  BigInt u(0), forged_a(0), forged_b(0), t(0);
  // This is u = m' / m modulo p - 1, so that m·u gives m'.
  mpz_mul(u.Set(), BigInt::FromBytes(target).Get(), m_inverse.Get());
  mpz_mod(u.Set(), u.Get(), p_minus_one.Get());
  mpz_mul(forged_b.Set(), b.Get(), u.Get());
  mpz_mod(forged_b.Set(), forged_b.Get(), p_minus_one.Get());
  // These steps solve both congruences with a' = a + p·t, where t = a·u - a modulo p - 1. Modulo p
  // the added term vanishes and a is left; modulo p - 1, p counts as 1, so the sum is a + t = a·u.
  // Unless t is 0, a' is larger than p.
  mpz_mul(t.Set(), a.Get(), u.Get());
  mpz_sub(t.Set(), t.Get(), a.Get());
  mpz_mod(t.Set(), t.Get(), p_minus_one.Get());
  mpz_mul(forged_a.Set(), key.p.Get(), t.Get());
  mpz_add(forged_a.Set(), forged_a.Get(), a.Get());

  // The equation holds for the forged pair...
  BigInt left(0), term(0), right(0);
  // The exponents act modulo p - 1, so y^a' is y^(a·u) and a'^b' is a^(b·u). Their product is the
  // good signature's equation raised to u, g^(m·u), which equals g^m'.
  mpz_powm(left.Set(), key.y.Get(), forged_a.Get(), key.p.Get());
  mpz_powm(term.Set(), forged_a.Get(), forged_b.Get(), key.p.Get());
  mpz_mul(left.Set(), left.Get(), term.Get());
  mpz_mod(left.Set(), left.Get(), key.p.Get());
  mpz_powm(right.Set(), key.g.Get(), BigInt::FromBytes(target).Get(), key.p.Get());
  ASSERT_EQ(left, right);
  // ...and only the range check refuses it.
  EXPECT_FALSE(VerifySignature(key, target, TSignature{forged_a.ToBytes(), forged_b.ToBytes()}));
}

TEST(ElGamal, SigningNeedsTheWholeKeyAndEndsWithABrokenOne) {
  TPublicKey no_x = TestKey();
  no_x.x.Clear();
  TSignature signature;
  // Signing without x fails as an assertion before any signature is made.
  EXPECT_THROW(SignText(no_x, "ABC", signature), EAssertionFailed);
  TPublicKey broken = TestKey();
  broken.y = Add(broken.y, 1);  // y is no longer g^x: no signature ever checks
  // Each attempt is checked against y, and the number of attempts is limited, so a key that does
  // not fit ends in an exception and not in an endless loop.
  EXPECT_THROW(SignUntilValid(broken, DigestText("a"), signature), Exception);
}

TEST(KeyText, RoundTripsAndPiecesAssignInOrder) {
  const TPublicKey& key = TestKey();
  TPublicKey read;
  KeyFromText(KeyToText(key), read);
  EXPECT_EQ(read.p, key.p);
  EXPECT_EQ(read.g, key.g);
  EXPECT_EQ(read.y, key.y);
  EXPECT_EQ(read.x, key.x);

  TPublicKey three;
  // The pieces are binary and come in the order p, g, y, x: 1011 is 11, 11 is 3 and 110 is 6. The
  // empty fourth piece leaves x empty, which is not the same as zero.
  KeyFromText("1011;11;110;;", three);
  EXPECT_EQ(three.p, BigInt(11));
  EXPECT_EQ(three.g, BigInt(3));
  EXPECT_EQ(three.y, BigInt(6));
  EXPECT_TRUE(three.x.IsEmpty());

  TPublicKey untouched;
  untouched.p = BigInt(7);
  KeyFromText("101", untouched);  // no ";": nothing changes
  EXPECT_EQ(untouched.p, BigInt(7));
  KeyFromText("101;1;1;1;1;1;trailing", untouched);  // pieces after the fourth ignored
  EXPECT_EQ(untouched.p, BigInt(5));
  EXPECT_EQ(untouched.x, BigInt(1));
  KeyFromText("1x1;", untouched);  // any character but "1" is a 0 bit
  EXPECT_EQ(untouched.p, BigInt(5));
}

TEST(KeyText, CipherTextIsGPAndYInDecimal) {
  TPublicKey key;
  KeyFromText("1011;11;110;;", key);
  // The order here is g, p, y, unlike the key text's p, g, y, and x is left out.
  EXPECT_EQ(KeyToCipherText(key), "3|11|6");
}

TEST(Numbers, HexAndRandomAndConversions) {
  EXPECT_EQ(HexToBigInt("0F"), BigInt(15));
  EXPECT_EQ(HexToBigInt("0f"), HexToBigInt("0"));  // lower case contributes nothing
  // The "x" is skipped without taking a digit's place, so this reads as "10", which is 16.
  EXPECT_EQ(HexToBigInt("1x0"), BigInt(16));
  for (int i = 0; i < 50; ++i) {
    const BigInt r = RandomBigInt(64);
    // The size is an upper limit only: a random number may start with zero bits and be shorter.
    EXPECT_LE(mpz_sizeinbase(r.Get(), 2), 64u);
  }
  EXPECT_EQ(BigInt(0).ToBinaryText(), "0");
  // Zero is written as one zero byte, not as an empty text. Leading zero bytes are dropped on
  // reading, as the check on 258 = 1·256 + 2 below shows.
  EXPECT_EQ(BigInt(0).ToBytes(), std::string(1, '\0'));
  EXPECT_EQ(BigInt(258).ToBytes(), std::string("\x01\x02", 2));
  EXPECT_EQ(BigInt::FromBytes(std::string("\x00\x01\x02", 3)), BigInt(258));
  EXPECT_EQ(BigInt::FromDecimal("123456789012345678901234567890").ToDecimal(),
            "123456789012345678901234567890");
  EXPECT_THROW(BigInt::FromDecimal("12a"), Exception);
}

std::string StoredBytes(const BigInt& n) {
  TMemoryStream stream;
  WriteBigInt(stream, n);
  return stream.ToString();
}

TEST(StoredForms, BigIntegerWords) {
  // The second byte counts the 8-byte little-endian words that follow: first the number of digits,
  // then the digits. For 5 that is two words, 1 and 5, so 2 + 2·8 = 18 bytes.
  const std::string five = StoredBytes(BigInt(5));
  EXPECT_EQ(five, std::string("\x01\x02"
                              "\x01\x00\x00\x00\x00\x00\x00\x00"
                              "\x05\x00\x00\x00\x00\x00\x00\x00",
                              18));
  // 2^31 needs two base-2^31 digits: 0 and 1.
  const std::string two_digits = StoredBytes(BigInt(uint64_t{1} << 31));
  // Three words follow the two leading bytes: the digit count 2, then the digits with the lowest
  // first.
  ASSERT_EQ(two_digits.size(), 2u + 3 * 8);
  EXPECT_EQ(two_digits[1], 3);
  EXPECT_EQ(two_digits[2], 2);
  EXPECT_EQ(two_digits[2 + 8], 0);
  EXPECT_EQ(two_digits[2 + 16], 1);
  EXPECT_EQ(StoredBytes(BigInt()), std::string("\x01\x00", 2));

  for (const BigInt& n : {BigInt(5), TestKey().p, BigInt(0), BigInt()}) {
    TMemoryStream stream;
    WriteBigInt(stream, n);
    stream.SetPosition(0);
    // It starts at 99 so that a read that leaves its target untouched is noticed, also for zero
    // and the empty number.
    BigInt back(99);
    ReadBigInt(stream, back);
    EXPECT_EQ(back, n);
  }
}

TEST(StoredForms, MalformedBigIntegersAreRefused) {
  const std::string cases[] = {
      // digit count 2 but only one digit word
      std::string("\x01\x02\x02\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00", 18),
      // a digit of 2^31 or more
      std::string("\x01\x02\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x80\x00\x00\x00\x00", 18),
      // fewer words than announced
      std::string("\x01\x03\x01\x00\x00\x00\x00\x00\x00\x00", 10),
  };
  for (const std::string& bytes : cases) {
    TMemoryStream stream;
    stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    // Writing leaves the position at the end, so without going back the read would fail for lack
    // of data and not because of the damage.
    stream.SetPosition(0);
    BigInt n(1);
    EXPECT_ANY_THROW(ReadBigInt(stream, n));
  }
}

TEST(StoredForms, ShortStringsAndSignatures) {
  TMemoryStream stream;
  WriteShortString(stream, "abc");
  WriteShortString(stream, "");
  WriteSignature(stream, TSignature{"\x01", "\x02\x03"});
  // Each text is a two-byte little-endian length and its bytes, and a signature is a followed by b
  // in the same form: 5 + 2 + 3 + 4 = 14 bytes.
  EXPECT_EQ(stream.ToString(),
            std::string("\x03\x00"
                        "abc\x00\x00\x01\x00\x01\x02\x00\x02\x03",
                        14));
  stream.SetPosition(0);
  std::string text = "keep";
  EXPECT_FALSE(ReadShortString(stream, text, 2));
  EXPECT_EQ(text, "keep");
  EXPECT_EQ(stream.Position(), 2);  // only the length was consumed
  // The refused read has consumed the length, so the position must go back before the same text
  // can be read again.
  stream.SetPosition(0);
  EXPECT_TRUE(ReadShortString(stream, text, 3));
  EXPECT_EQ(text, "abc");
  EXPECT_TRUE(ReadShortString(stream, text));
  EXPECT_EQ(text, "");
  TSignature signature;
  ReadSignature(stream, signature);
  EXPECT_EQ(signature.a, "\x01");
  EXPECT_EQ(signature.b, "\x02\x03");
  // Both texts and the signature have been read, so nothing is left for another length.
  EXPECT_THROW(ReadShortString(stream, text), EReadError);

  TMemoryStream long_text;
  WriteShortString(long_text, std::string(65536 + 2, 'z'));  // low 16 bits: 2
  // 65538 modulo 65536 is 2, so the stream holds two length bytes and two characters.
  EXPECT_EQ(long_text.Size(), 4);
}

}  // namespace
}  // namespace qel
