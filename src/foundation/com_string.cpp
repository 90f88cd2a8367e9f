/*
 * Keeps one text in a std::string and offers it through the counted IString interface. Null and
 * empty text stand for each other at that border: a null argument counts as empty text, and
 * GetChars answers null for an empty one. Assign and IStringToStr read the other side only through
 * its interface.
 */
#include "foundation/com_string.h"

#include <cstring>

#include "foundation/text_compare.h"

namespace qel {

HRESULT TString::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IString) {
    *object = static_cast<IString*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

void TString::Append(const char* chars) {
  if (chars) text_ += chars;
}

bool TString::Equals(const char* chars) {
  const std::string_view other = chars ? std::string_view(chars) : std::string_view();
  return other.size() == text_.size() && CompareTextAscii(text_, other) == 0;
}

void TString::SetChars(const char* chars) {
  text_ = chars ? chars : "";
}

const char* TString::GetChars() {
  return text_.empty() ? nullptr : text_.c_str();
}

void TString::Assign(IString* other) {
  text_ = IStringToStr(other);
}

int32_t TString::GetLength() {
  return static_cast<int32_t>(text_.size());
}

std::string IStringToStr(IString* text) {
  const char* chars = text ? text->GetChars() : nullptr;
  if (!chars) return {};
  // The length comes from GetLength, not from a search for NUL, so a zero byte inside the text is
  // kept.
  return std::string(chars, static_cast<std::size_t>(text->GetLength()));
}

ComPtr<IString> StrToIString(const std::string& text) {
  return ComPtr<IString>(new TString(text));
}

}  // namespace qel
