// The three decoders against texts made by an independent encoder (Python's binascii:
// b2a_uu in lines of 45 bytes, b2a_base64, b2a_qp with its soft line breaks written as
// CR LF, the line end of mail), the corner cases of each, and the bounds on what a
// hostile text may claim.
#include "foundation/stream_decoder.h"
#include "support/param_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel {
namespace stream_decoder_test {

// Turns each pair of hex digits into one byte, so "6162" gives "ab". An odd digit at the end is
// ignored, and an empty text gives no bytes.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// One byte sequence with its three encodings. The bytes are kept as hex so that zeros and bytes
// above 127 can be written plainly.
struct EncodedCase {
  std::string name;
  std::string bytes_hex;
  std::string uu;
  std::string base64;
  std::string quoted_printable;
};

// GoogleTest finds this by the argument's namespace, so it must stay in the namespace of the type.
// Failures then show the case name instead of a dump of the fields.
void PrintTo(const EncodedCase& c, std::ostream* os) { *os << c.name; }

// The first character of a uu line is its byte count plus 32: "!" (33) announces 1 and "M" (77)
// announces 45. The 60 bytes of TwoLines therefore need an "M" line and a "/" line (47 - 32 = 15).
// The last group is filled up, and the count tells which of its bytes are real.
const std::vector<EncodedCase> kEncoded = {
    {"Empty", "", "", "", ""},
    {"OneByte", "61", "!80  \n", "YQ==", "a"},
    {"TwoBytes", "6162", "\"86( \n", "YWI=", "ab"},
    {"ThreeBytes", "616263", "#86)C\n", "YWJj", "abc"},
    {"Text", "48656c6c6f2c20776f726c6421", "-2&5L;&\\L('=O<FQD(0  \n", "SGVsbG8sIHdvcmxkIQ==",
     "Hello, world!"},
    {"Binary",
     "00070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9e0e7eef5fc",
     "E  <.%1PC*C$X/T9-5%MB:7!W?H6,DYJAJ*^VO<3+TMG@Y^[U_   \n",
     "AAcOFRwjKjE4P0ZNVFtiaXB3foWMk5qhqK+2vcTL0tng5+71/A==",
     "=00=07=0E=15=1C#*18?FMT[bipw~=85=8C=93=9A=A1=A8=AF=B6=BD=C4=CB=D2=D9=E0=E7=\r\n=EE=F5=FC"},
    {"TwoLines",
     "00ff1000ff1000ff1000ff1000ff1000ff1000ff1000ff1000ff1000ff1000ff1000ff1000ff1000ff1000ff10"
     "00ff1000ff1000ff1000ff1000ff10",
     "M /\\0 /\\0 /\\0 /\\0 /\\0 /\\0 /\\0 /\\0 /\\0 /\\0 /\\0 /\\0 /\\0 /\\0 /\\0\n/ /\\0 /\\0 /\\0 /\\0 /\\0\n",
     "AP8QAP8QAP8QAP8QAP8QAP8QAP8QAP8QAP8QAP8QAP8QAP8QAP8QAP8QAP8QAP8QAP8QAP8QAP8QAP8Q",
     "=00=FF=10=00=FF=10=00=FF=10=00=FF=10=00=FF=10=00=FF=10=00=FF=10=00=FF=10=00=\r\n=FF=10=00=FF=10"
     "=00=FF=10=00=FF=10=00=FF=10=00=FF=10=00=FF=10=00=FF=10=00=FF=\r\n=10=00=FF=10=00=FF=10=00=FF=10"},
};

class EncodedTextTest : public ::testing::TestWithParam<EncodedCase> {};

TEST_P(EncodedTextTest, EachDecoderGivesTheEncodedBytes) {
  const EncodedCase& c = GetParam();
  const std::string bytes = FromHex(c.bytes_hex);
  EXPECT_EQ(DecodeText(c.uu, TDecodeMode::kUUEncode), bytes);
  EXPECT_EQ(DecodeText(c.base64, TDecodeMode::kBase64), bytes);
  EXPECT_EQ(DecodeText(c.quoted_printable, TDecodeMode::kQuotedPrintable), bytes);
}

// The name becomes part of the test's name, where GoogleTest takes only letters, digits and
// underscores, and it must be unique in the list.
INSTANTIATE_TEST_SUITE_P(Binascii, EncodedTextTest, ::testing::ValuesIn(kEncoded),
                         [](const auto& info) { return info.param.name; });

struct DecodeCase {
  std::string name;
  TDecodeMode mode;
  std::string text;
  std::string expected;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeCornerTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeCornerTest, Decodes) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(DecodeText(c.text, c.mode), c.expected);
}

// In quoted-printable, an escape with small hex digits is consumed without giving a byte. In
// base64, padding ends a group but not the text, so "YQ==YWI=" gives "a" and then "ab", while a
// lone character carries six bits, too few for a byte. In uu, the count wins over the characters
// present: a quote mark announces 2, so the third byte of "86)C" is dropped.
INSTANTIATE_TEST_SUITE_P(
    Corners, DecodeCornerTest,
    ::testing::Values(
        DecodeCase{"QpEscapedEquals", TDecodeMode::kQuotedPrintable, "a=3Db", "a=b"},
        DecodeCase{"QpSoftLineBreak", TDecodeMode::kQuotedPrintable, "a=\r\nb", "ab"},
        DecodeCase{"QpSmallHexGivesNothing", TDecodeMode::kQuotedPrintable, "a=3db", "ab"},
        DecodeCase{"QpEqualsAtTheEnd", TDecodeMode::kQuotedPrintable, "a=4", "a"},
        DecodeCase{"QpControlCharactersDropped", TDecodeMode::kQuotedPrintable, "a\tb\r\nc", "abc"},
        DecodeCase{"Base64BlanksAndBreaksSkipped", TDecodeMode::kBase64, "YW\r\n Jj", "abc"},
        DecodeCase{"Base64OnePadding", TDecodeMode::kBase64, "YWI=", "ab"},
        DecodeCase{"Base64GroupsAfterPadding", TDecodeMode::kBase64, "YQ==YWI=", "aab"},
        DecodeCase{"Base64LoneValueGivesNothing", TDecodeMode::kBase64, "Y", ""},
        DecodeCase{"UuBlanksBetweenLinesSkipped", TDecodeMode::kUUEncode, "\r\n #86)C\r\n\r\n", "abc"},
        DecodeCase{"UuBacktickIsZero", TDecodeMode::kUUEncode, "#````\n", std::string(3, '\0')},
        DecodeCase{"UuEmptyLine", TDecodeMode::kUUEncode, "`\n", ""},
        DecodeCase{"UuOnlyAnnouncedBytes", TDecodeMode::kUUEncode, "\"86)C\n", "ab"}),
    [](const auto& info) { return info.param.name; });

// The byte already in the target shows that decoding nothing neither clears nor extends it.
TEST(StreamDecoderTest, EmptySourceWritesNothing) {
  for (int32_t mode = 0; mode <= 2; ++mode) {
    TMemoryStream source;
    TMemoryStream target;
    target.WriteBuffer("x", 1);
    DecodeStream(source, target, mode, nullptr, nullptr);
    EXPECT_EQ(target.ToString(), "x") << mode;
  }
}

TEST(StreamDecoderTest, DecodesFromThePositionAndAppends) {
  TMemoryStream source;
  source.WriteBuffer("garbageYWJj", 11);
  // Skips the seven letters of "garbage", which are valid base64 themselves and would be decoded
  // if the decoder rewound the source.
  source.SetPosition(7);
  TMemoryStream target;
  target.WriteBuffer(">", 1);
  DecodeStream(source, target, 1, nullptr, nullptr);
  EXPECT_EQ(target.ToString(), ">abc");
}

TEST(StreamDecoderTest, ProgressIsToldBeforeEachStep) {
  TMemoryStream source;
  source.WriteBuffer("YWJjYWJj", 8);
  source.SetPosition(0);
  TMemoryStream target;
  std::vector<int64_t> positions;
  // The callback is a plain function pointer, so the lambda captures nothing and gets the vector
  // through the user pointer. Base64 advances by groups of four characters, which gives calls at 0
  // and 4 and none at the end, 8.
  DecodeStream(
      source, target, 1,
      [](void* user, int64_t position, int64_t size) {
        EXPECT_EQ(size, 8);
        static_cast<std::vector<int64_t>*>(user)->push_back(position);
      },
      &positions);
  EXPECT_EQ(positions, (std::vector<int64_t>{0, 4}));
}

TEST(StreamDecoderTest, RefusesHostileUuLinesAndUnknownModes) {
  // "M" announces 45 bytes; the line holds four characters, three bytes.
  EXPECT_THROW(DecodeText("M86)C\n", TDecodeMode::kUUEncode), EDecodeError);
  // With its "M" the line is one character longer than kMaxUULineLength.
  EXPECT_THROW(DecodeText("M" + std::string(kMaxUULineLength, 'A') + "\n", TDecodeMode::kUUEncode),
               EDecodeError);
  TMemoryStream source;
  TMemoryStream target;
  // The source is empty, so the error comes from the mode number alone.
  EXPECT_THROW(DecodeStream(source, target, 3, nullptr, nullptr), EDecodeError);
  EXPECT_THROW(DecodeStream(source, target, -1, nullptr, nullptr), EDecodeError);
}

// Decoding has no rollback: the target keeps what came before the error. A caller that wants all
// or nothing has to decode into a stream of its own first.
TEST(StreamDecoderTest, LinesBeforeARefusedOneAreWritten) {
  TMemoryStream source;
  const std::string text = "#86)C\nM86)C\n";
  source.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  source.SetPosition(0);
  TMemoryStream target;
  EXPECT_THROW(DecodeStream(source, target, 0, nullptr, nullptr), EDecodeError);
  EXPECT_EQ(target.ToString(), "abc");
}

// Tries all 256 byte values, so bytes above 127, negative where char is signed, are covered as
// well. The result comes out in byte order, not in the order of the base64 values.
TEST(StreamDecoderTest, TheBase64AlphabetHasNoPaddingBlanksOrUrlSafeCharacters) {
  std::string alphabet;
  for (int c = 0; c < 256; ++c)
    if (IsBase64Character(static_cast<char>(c))) alphabet.push_back(static_cast<char>(c));
  EXPECT_EQ(alphabet, "+/0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
}

TEST(StreamDecoderTest, TrimBlanksTrimsOnlySpaces) {
  EXPECT_EQ(TrimBlanks("  a b  "), "a b");
  EXPECT_EQ(TrimBlanks("\ta\t"), "\ta\t");
  EXPECT_EQ(TrimBlanks("   "), "");
}

struct NumberCase {
  std::string text;
  int32_t value;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.text; }

class ReadNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ReadNumberTest, Reads) { EXPECT_EQ(ReadNumber(GetParam().text), GetParam().value); }

// A "$" starts hex digits, also after leading zeros: "0$1A" is 16 + 10 = 26. Eight hex digits fill
// the 32 bits, so "$FFFFFFFF" is -1. A bad hex digit gives 0, unlike a bad decimal one, which
// raises. The lowest value is written as a subtraction because 2147483648 does not fit an int.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReadNumberTest,
    ::testing::Values(NumberCase{"42", 42}, NumberCase{" 0042 ", 42}, NumberCase{"$ff", 255},
                    NumberCase{"$FF", 255}, NumberCase{"0$1A", 26}, NumberCase{"$1G", 0},
                    NumberCase{"$", 0}, NumberCase{"000", 0}, NumberCase{"-7", -7},
                    NumberCase{"2147483647", 2147483647}, NumberCase{"-2147483648", -2147483647 - 1},
                    NumberCase{"$FFFFFFFF", -1}, NumberCase{"$000000000001", 1}),
    test::NameBy(&NumberCase::text));

// The decimal limits are missed by one on either side, and "$100000000" needs a 33rd bit.
TEST(ReadNumberBoundsTest, RefusesWhatDoesNotFitOrIsNoNumber) {
  for (const char* text : {"2147483648", "-2147483649", "99999999999999999999", "$100000000", "12a", "", "-"})
    EXPECT_THROW(ReadNumber(text), EDecodeError) << text;
}

}  // namespace stream_decoder_test
}  // namespace qel
