// Values and texts as they cross a library boundary: their bytes, who owns a text, and
// the way back to the system's Variant.
#include "recordset/var_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/variant.h"
#include "recordset/server_object_stubs.h"

namespace qel {
namespace {

using test::RefCountOf;

// Copies the whole record, unused bytes included, so the layout test also fails when padding is
// left unset.
std::vector<uint8_t> BytesOf(const TqelVarData& value) {
  std::vector<uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// Holds the value as a VarData, which keeps whatever it owns alive while its raw record is
// compared.
struct VarLayoutCase {
  const char* name;
  VarData value;
  std::vector<uint8_t> bytes;
};

// The type code is at offset 0, low byte first, and the value at offset 8. Narrow values fill all
// eight bytes: -2 is sign-extended to FE followed by seven FF, and true is all ones. An empty text
// has the code bytes 0, 1 (256) and a null pointer, so readers must accept a text without an
// object.
TEST(VarData, ByteLayout) {
  const VarLayoutCase cases[] = {
      {"empty", VarData(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"null", VarData::Null(), {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"integer", VarData(int32_t{0x01020304}), {3, 0, 0, 0, 0, 0, 0, 0, 4, 3, 2, 1, 0, 0, 0, 0}},
      {"negative integer",
       VarData(int32_t{-2}),
       {3, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"int64",
       VarData(int64_t{0x0102030405060708}),
       {20, 0, 0, 0, 0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}},
      // 1.5 = 0x3FF8000000000000
      {"double", VarData(1.5), {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
      // day 2.0 = 0x4000000000000000
      {"date", VarData::Date(2.0), {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40}},
      {"true",
       VarData(true),
       {11, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"false", VarData(false), {11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"empty text", VarData(""), {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const VarLayoutCase& c : cases) EXPECT_EQ(BytesOf(c.value.Raw()), c.bytes) << c.name;
}

// The length is passed explicitly because a plain literal would end at the inner zero. GetLength
// counts that zero as content; the terminator at index 3 comes on top and isn't counted.
TEST(VarData, TextTravelsAsACountedString) {
  const VarData value(std::string("a\0b", 3));
  ASSERT_EQ(value.Type(), var_code::kString);
  ASSERT_NE(value.Raw().text, nullptr);
  EXPECT_EQ(value.Raw().text->GetLength(), 3);
  EXPECT_EQ(value.Raw().text->GetText()[3], '\0');
  EXPECT_EQ(value.AsString(), std::string("a\0b", 3));
}

// Follows the reference count of one text: 1 for the original, 2 with the copy, 3 after CopyTo.
// Adopt takes over the reference in the raw record and leaves the count at 3. A move passes the
// reference on, so it stays at 1.
TEST(VarData, CopiesShareTheTextAndReleaseIt) {
  VarData original("shared");
  IqelString* text = original.Raw().text;
  EXPECT_EQ(RefCountOf(text), 1);
  {
    const VarData copy(original);
    EXPECT_EQ(RefCountOf(text), 2);
    // A raw record doesn't release what it holds. The reference CopyTo puts here must be handed to
    // one owner, which is what Adopt does; without that the count would be 2 after the block.
    TqelVarData result;
    copy.CopyTo(&result);
    EXPECT_EQ(RefCountOf(text), 3);
    const VarData adopted = VarData::Adopt(result);
    EXPECT_EQ(RefCountOf(text), 3);
  }
  EXPECT_EQ(RefCountOf(text), 1);
  VarData moved(std::move(original));
  EXPECT_EQ(RefCountOf(text), 1);
  EXPECT_EQ(moved.AsString(), "shared");
}

// Counts run 1 for the object, 2 with the value, 3 after CopyTo, still 3 after Adopt, and 4 with
// the copy made from the adopted record. The end of the block gives three back. A null interface
// is still of the interface type, so IsInterface, not a null pointer, tells it from a text.
TEST(VarData, InterfacesTravelAsCountedReferences) {
  const ComPtr<IqelString> object = MakeQelString("any object");
  // A plain pointer without a reference of its own; the ComPtr above keeps the object alive for
  // the whole test.
  IUnknown* unknown = object.Get();
  {
    const VarData value = VarData::Interface(unknown);
    EXPECT_EQ(value.Type(), var_code::kUnknown);
    EXPECT_TRUE(value.IsInterface());
    EXPECT_EQ(value.AsInterface(), unknown);
    EXPECT_EQ(RefCountOf(unknown), 2);
    // code 13, then the pointer at offset 8
    EXPECT_EQ(BytesOf(value.Raw())[0], 13);
    EXPECT_EQ(value.Raw().unknown, unknown);
    TqelVarData result;
    value.CopyTo(&result);
    EXPECT_EQ(RefCountOf(unknown), 3);
    const VarData adopted = VarData::Adopt(result);
    const VarData copy(adopted.Raw());
    EXPECT_EQ(RefCountOf(unknown), 4);
  }
  EXPECT_EQ(RefCountOf(unknown), 1);
  const VarData none = VarData::Interface(nullptr);
  EXPECT_TRUE(none.IsInterface());
  EXPECT_EQ(none.AsInterface(), nullptr);
  EXPECT_EQ(VarData("text").AsInterface(), nullptr);
}

// Out lends the holder's own record to a callee that fills it. It has to be empty by then, as a
// callee that simply writes over the record would lose the reference to the old text.
TEST(VarData, OutEmptiesTheHolderFirst) {
  VarData value("old");
  TqelVarData* out = value.Out();
  EXPECT_EQ(out->type, var_code::kEmpty);
  VarData(int32_t{9}).CopyTo(out);
  EXPECT_EQ(value.AsInt64(), 9);
}

// Reading as an integer cuts off the fraction: 2.75 gives 2, where rounding would give 3. Reading
// a number as text doesn't format it but gives an empty string, so callers that need the digits
// must convert the value first.
TEST(VarData, ReadsAcrossKinds) {
  EXPECT_EQ(VarData(2.75).AsInt64(), 2);
  EXPECT_EQ(VarData(int32_t{4}).AsDouble(), 4.0);
  EXPECT_TRUE(VarData(true).AsBool());
  EXPECT_FALSE(VarData(int32_t{0}).AsBool());
  EXPECT_EQ(VarData(int32_t{4}).AsString(), "");
  EXPECT_TRUE(VarData::Null().IsNull());
}

// The type codes on both sides must be the same numbers, which the second check pins for every
// kind listed, the narrow ones included.
TEST(VarData, RoundTripsTheSystemVariant) {
  const Variant cases[] = {Variant(),
                           Variant::Null(),
                           Variant(int32_t{-7}),
                           Variant(int64_t{1} << 40),
                           Variant(0.25),
                           Variant(true),
                           Variant(false),
                           Variant(std::string("texto")),
                           Variant(std::string()),
                           Variant::Date(45000.5),
                           Variant::Currency(12.3456),
                           Variant::Single(0.5f),
                           Variant::Smallint(-3),
                           Variant::Byte(200)};
  for (const Variant& v : cases) {
    // The temporary made by FromVariant lives to the end of the full expression, so its text still
    // exists while ToVariant reads the raw record.
    EXPECT_EQ(ToVariant(FromVariant(v).Raw()), v) << static_cast<int>(v.Type());
    EXPECT_EQ(FromVariant(v).Type(), static_cast<uint16_t>(v.Type()));
  }
}

// The pointer starts as a non-null value so that the check after the refused query proves it was
// cleared. The final count of 1 shows that the successful queries gave their references back and
// the refused one took none.
TEST(QelString, AnswersItsInterfacesOnly) {
  ComPtr<IqelString> text = MakeQelString("x");
  EXPECT_TRUE(QueryAs<IUnknown>(text.Get(), IID_IUnknown));
  EXPECT_TRUE(QueryAs<IqelString>(text.Get(), IID_IqelString));
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(text->QueryInterface(IID_IqelData, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(RefCountOf(text.Get()), 1);
}

// A null pointer and an empty text read alike. PutQelString hands the receiver exactly one
// reference, so the count is 1 and releasing the ComPtr frees the text.
TEST(QelString, HelpersTreatNullAsEmpty) {
  EXPECT_EQ(ToStdString(nullptr), "");
  EXPECT_EQ(TextArg(nullptr), "");
  ComPtr<IqelString> text;
  PutQelString("abc", text.Receive());
  EXPECT_EQ(ToStdString(text.Get()), "abc");
  EXPECT_EQ(RefCountOf(text.Get()), 1);
}

// Texts of the lengths around the size classes of the thread's kept blocks, with a zero
// byte inside: made, read and released a few times over, so that later ones lie in the
// blocks earlier ones gave back.
TEST(QelString, TextsKeepTheirBytesInReusedBlocks) {
  // Each round fills with another letter, 'a', 'b' and then 'c', so a byte left over from an
  // earlier text in the same block would be seen. The terminator is checked at its own index,
  // since comparing the content alone would miss it.
  const size_t lengths[] = {0, 1, 15, 39, 40, 41, 100, 231, 232, 233, 1000, 70000};
  for (int round = 0; round < 3; ++round) {
    for (const size_t length : lengths) {
      std::string bytes(length, static_cast<char>('a' + round));
      // Needs a length above 2, so the zero has other bytes on both sides; for 15 it is at index
      // 7.
      if (length > 2) bytes[length / 2] = '\0';
      const ComPtr<IqelString> text = MakeQelString(bytes);
      ASSERT_EQ(text->GetLength(), static_cast<int32_t>(length)) << length;
      EXPECT_EQ(std::string(text->GetText(), length), bytes) << length;
      EXPECT_EQ(text->GetText()[length], '\0') << length;
      EXPECT_EQ(RefCountOf(text.Get()), 1);
    }
  }
}

// A short text released gives its block to the next text of its size made on the thread,
// which reads as its own.
TEST(QelString, ShortTextsTakeTheBlocksOfReleasedOnes) {
  // The second text is one byte shorter, 9 after 10 and 199 after 200, so a match shows that
  // blocks are reused by size class and not just for equal lengths.
  for (const size_t length : {size_t{10}, size_t{200}}) {
    // Kept only as an address to compare. The object behind it is gone once the inner block ends,
    // so it must not be read through this pointer.
    const void* first = nullptr;
    {
      const VarData text(std::string(length, 'x'));
      first = text.Raw().text;
    }
    const VarData next(std::string(length - 1, 'y'));
    EXPECT_EQ(static_cast<const void*>(next.Raw().text), first) << length;
    EXPECT_EQ(next.AsString(), std::string(length - 1, 'y'));
  }
}

// Texts made on one thread and released on another, also after the maker ended, and a
// thread that ends with blocks kept (the leak checker of the sanitized build sees them go).
TEST(QelString, TextsCrossThreads) {
  // Filled by the maker thread without a lock. That is sound because this thread doesn't touch the
  // vector until join has returned.
  std::vector<ComPtr<IqelString>> made;
  std::thread maker([&] {
    for (int i = 0; i < 300; ++i) made.push_back(MakeQelString("text " + std::to_string(i)));
    // These texts are released at once on the maker thread, with lengths 0 to 299, which leaves it
    // with blocks of its own when it ends.
    for (int i = 0; i < 300; ++i) MakeQelString(std::string(static_cast<size_t>(i), 'k'));
  });
  maker.join();
  ASSERT_EQ(made.size(), 300u);
  EXPECT_EQ(ToStdString(made[299].Get()), "text 299");
  // Releases on this thread the 300 texts that the ended thread made, so giving a block back must
  // not need anything that belonged to its maker.
  made.clear();
  std::thread other([] {
    for (int i = 0; i < 200; ++i) {
      const VarData value("again " + std::to_string(i));
      // ASSERT_EQ returns from the lambda only; the join below still runs.
      ASSERT_EQ(value.AsString(), "again " + std::to_string(i));
    }
  });
  other.join();
  EXPECT_EQ(VarData("here").AsString(), "here");
}

}  // namespace
}  // namespace qel
