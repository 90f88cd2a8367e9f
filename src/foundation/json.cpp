#include "foundation/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "foundation/ansi.h"

namespace qel {
namespace {

class TJSONParser {
 public:
  explicit TJSONParser(std::string_view text) : text_(text) {}

  std::unique_ptr<TJSONbase> ParseDocument() {
    SkipBlanks();
    auto value = ParseValue(0);
    SkipBlanks();
    if (pos_ < text_.size()) {
      char message[96];
      std::snprintf(message, sizeof message, "Unexpected character at position %d - %.20s",
                    static_cast<int>(pos_ + 1), std::string(text_.substr(pos_, 20)).c_str());
      throw EJSONError(message);
    }
    return value;
  }

 private:
  // Nesting deeper than this is refused rather than risking the stack.
  static constexpr int kMaxDepth = 512;

  [[noreturn]] void Fail(const std::string& what) const {
    throw EJSONError("Invalid JSON at position " + std::to_string(pos_ + 1) + ": " + what);
  }

  void SkipBlanks() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r' || text_[pos_] == '\n'))
      ++pos_;
  }

  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::unique_ptr<TJSONbase> ParseValue(int depth) {
    if (depth > kMaxDepth) Fail("nesting too deep");
    if (pos_ >= text_.size()) Fail("value expected");
    const char c = text_[pos_];
    if (c == '{') return ParseObject(depth);
    if (c == '[') return ParseList(depth);
    if (c == '"') return MakeJSONValue(Variant(ParseString()));
    if (Literal("true")) return MakeJSONValue(Variant(true));
    if (Literal("false")) return MakeJSONValue(Variant(false));
    if (Literal("null")) return MakeJSONValue(Variant::Null());
    if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber();
    Fail("value expected");
  }

  std::unique_ptr<TJSONbase> ParseObject(int depth) {
    auto object = std::make_unique<TJSONobject>();
    ++pos_;
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return object;
    }
    for (;;) {
      SkipBlanks();
      if (pos_ >= text_.size() || text_[pos_] != '"') Fail("member name expected");
      std::string name = ParseString();
      SkipBlanks();
      if (pos_ >= text_.size() || text_[pos_] != ':') Fail("':' expected");
      ++pos_;
      SkipBlanks();
      object->Add(std::move(name), ParseValue(depth + 1));
      SkipBlanks();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return object;
      }
      Fail("',' or '}' expected");
    }
  }

  std::unique_ptr<TJSONbase> ParseList(int depth) {
    auto list = std::make_unique<TJSONlist>();
    ++pos_;
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return list;
    }
    for (;;) {
      SkipBlanks();
      list->Add(ParseValue(depth + 1));
      SkipBlanks();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return list;
      }
      Fail("',' or ']' expected");
    }
  }

  int Hex4() {
    if (pos_ + 4 > text_.size()) Fail("bad \\u escape");
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_++];
      value <<= 4;
      if (h >= '0' && h <= '9') value |= h - '0';
      else if (h >= 'a' && h <= 'f') value |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') value |= h - 'A' + 10;
      else Fail("bad \\u escape");
    }
    return value;
  }

  // Texts are ANSI: a \u escape becomes the code page's byte (191 when it has none).
  std::string ParseString() {
    ++pos_;
    std::string out;
    for (;;) {
      if (pos_ >= text_.size()) Fail("unterminated string");
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) Fail("unterminated string");
      const char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t cp = static_cast<char32_t>(Hex4());
          if (cp >= 0xD800 && cp <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            const int low = Hex4();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
          }
          out += CodePointToAnsi(cp);
          break;
        }
        default:
          Fail("bad escape");
      }
    }
  }

  static std::string CodePointToAnsi(char32_t cp) {
    std::string utf8;
    if (cp < 0x80) {
      utf8 += static_cast<char>(cp);
    } else if (cp < 0x800) {
      utf8 += static_cast<char>(0xC0 | (cp >> 6));
      utf8 += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      utf8 += static_cast<char>(0xE0 | (cp >> 12));
      utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      return "\xBF";
    }
    return DecodeUTF8ToAnsi(utf8);
  }

  std::unique_ptr<TJSONbase> ParseNumber() {
    const std::size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    bool is_float = false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c >= '0' && c <= '9') {
        ++pos_;
      } else if (c == '.' || c == 'e' || c == 'E' || ((c == '+' || c == '-') && is_float)) {
        is_float = true;
        ++pos_;
      } else {
        break;
      }
    }
    const std::string_view number = text_.substr(start, pos_ - start);
    if (!is_float) {
      int64_t value = 0;
      const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
      if (error == std::errc() && end == number.data() + number.size())
        return MakeJSONValue(Variant(value));
    }
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size()) Fail("bad number");
    return MakeJSONValue(Variant(value));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string FloatText(double value) {
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : "null";
}

}  // namespace

Variant TJSONbase::GetValue() const {
  switch (kind_) {
    case TJSONKind::kBoolean:
    case TJSONKind::kInteger:
    case TJSONKind::kFloat:
    case TJSONKind::kString:
      return value_;
    default:
      return Variant::Null();
  }
}

void TJSONbase::SetValue(const Variant& value) {
  names_.clear();
  items_.clear();
  if (VarIsEmptyOrNull(value)) {
    kind_ = TJSONKind::kNull;
    value_ = Variant::Null();
  } else if (value.Type() == VarType::kBoolean) {
    kind_ = TJSONKind::kBoolean;
    value_ = Variant(value.AsBool());
  } else if (value.IsInteger()) {
    kind_ = TJSONKind::kInteger;
    value_ = Variant(value.AsInt64());
  } else if (value.IsFloat()) {
    kind_ = TJSONKind::kFloat;
    value_ = Variant(value.AsDouble());
  } else {
    kind_ = TJSONKind::kString;
    value_ = Variant(value.AsString());
  }
}

std::string TJSONbase::GetText() const {
  switch (kind_) {
    case TJSONKind::kNull:
      return "null";
    case TJSONKind::kBoolean:
      return value_.AsBool() ? "true" : "false";
    case TJSONKind::kInteger:
      return std::to_string(value_.AsInt64());
    case TJSONKind::kFloat:
      return FloatText(value_.AsDouble());
    case TJSONKind::kString:
      return "\"" + EscapeJSONString(value_.AsString()) + "\"";
    case TJSONKind::kList: {
      std::string text = "[";
      for (std::size_t i = 0; i < items_.size(); ++i) {
        if (i) text += ',';
        text += items_[i]->GetText();
      }
      return text + "]";
    }
    case TJSONKind::kObject: {
      std::string text = "{";
      for (std::size_t i = 0; i < items_.size(); ++i) {
        if (i) text += ',';
        text += "\"" + EscapeJSONString(names_[i]) + "\":" + items_[i]->GetText();
      }
      return text + "}";
    }
  }
  return "null";
}

TJSONbase* TJSONbase::GetItem(int32_t index) const {
  if (index < 0 || index >= GetCount()) throw EJSONError("JSON index out of bounds");
  return items_[static_cast<std::size_t>(index)].get();
}

const std::string& TJSONbase::GetName(int32_t index) const {
  if (index < 0 || index >= GetCount()) throw EJSONError("JSON index out of bounds");
  return names_[static_cast<std::size_t>(index)];
}

TJSONbase* TJSONbase::GetChild(std::string_view name) const {
  if (kind_ != TJSONKind::kObject) return nullptr;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (names_[i] == name) return items_[i].get();
  }
  return nullptr;
}

std::unique_ptr<TJSONbase> MakeJSONValue(const Variant& value) {
  auto element = std::make_unique<TJSONbase>();
  element->SetValue(value);
  return element;
}

std::unique_ptr<TJSONbase> ParseJSON(std::string_view text) {
  return TJSONParser(text).ParseDocument();
}

Variant GetJSONValueDef(const TJSONbase* object, std::string_view name, const Variant& value) {
  const TJSONbase* child = object ? object->GetChild(name) : nullptr;
  return child ? child->GetValue() : value;
}

std::string EscapeJSONString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\u0027"; break;
      case '/': out += "\\/"; break;
      case '\\': out += "\\\\"; break;
      default:
        // Other control characters would make the text invalid JSON.
        if (static_cast<unsigned char>(c) < 0x20) {
          char code[8];
          std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
          out += code;
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace qel
