/*
 * Checks the COM string object: making it from a plain text, editing it in place, comparing it and
 * asking for its interfaces. Null stands for the empty text in both directions, as an argument and
 * as the result of GetChars.
 */
#include "foundation/com_string.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(ComString, EmptyTextHasNoCharacters) {
  EXPECT_EQ(IStringToStr(nullptr), "");
  const ComPtr<IString> text = StrToIString("");
  EXPECT_EQ(text->GetChars(), nullptr);
  EXPECT_EQ(text->GetLength(), 0);
  EXPECT_EQ(IStringToStr(text.Get()), "");
}

TEST(ComString, EditsItsText) {
  const ComPtr<IString> text = StrToIString("qel");
  text->Append("broker");
  text->Append(nullptr);
  EXPECT_EQ(IStringToStr(text.Get()), "qelbroker");
  EXPECT_EQ(text->GetLength(), 9);
  // SetChars replaces the whole text, and bytes above 0x7F come back unchanged.
  text->SetChars("a\xE7\xE3o");
  EXPECT_EQ(IStringToStr(text.Get()), "a\xE7\xE3o");
  const ComPtr<IString> copy = StrToIString("old");
  copy->Assign(text.Get());
  EXPECT_EQ(IStringToStr(copy.Get()), "a\xE7\xE3o");
  copy->Assign(nullptr);
  EXPECT_EQ(copy->GetChars(), nullptr);
  text->SetChars(nullptr);
  EXPECT_EQ(text->GetLength(), 0);
}

TEST(ComString, EqualsIgnoresCaseOfAsciiLettersOnly) {
  const ComPtr<IString> text = StrToIString("Cadastro \xC9");
  EXPECT_TRUE(text->Equals("CADASTRO \xC9"));
  // 0xC9 and 0xE9 are the two cases of one letter in Latin-1, yet they differ here because only A
  // to Z are folded.
  EXPECT_FALSE(text->Equals("cadastro \xE9"));
  EXPECT_FALSE(text->Equals("Cadastro"));
  EXPECT_FALSE(text->Equals(nullptr));
  EXPECT_TRUE(StrToIString("")->Equals(nullptr));
}

TEST(ComString, AnswersItsInterfaces) {
  const ComPtr<IString> text = StrToIString("x");
  EXPECT_TRUE(QueryAs<IString>(text.Get(), IID_IString));
  EXPECT_TRUE(QueryAs<IUnknown>(text.Get(), IID_IUnknown));
  EXPECT_FALSE(QueryAs<IStream>(text.Get(), IID_IStream));
}

}  // namespace
}  // namespace qel
