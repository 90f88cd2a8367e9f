/*
 * Parses JSON text into element trees or a stream of events, and writes trees back as JSON text.
 * The parse functions each run a TJSONParser once over borrowed text; its recursive descent either
 * hands each finished child to its list or object, or calls the event procedure at the same
 * points. The element methods check the kind before they touch children, and all additions pass
 * through AddItem, which keeps names, children and the name index in step. Writing walks the
 * finished tree recursively and appends to one string.
 */
#include "foundation/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "foundation/ansi.h"

namespace qel {
namespace {

// Despite its wording this is raised for objects as well as lists, whenever SetValue meets an
// element that holds children.
constexpr const char* kNoValueOfArray =
    "TJSONlist does not have a value by itself - it is an indexed array";
constexpr const char* kNotAnArray = "TJSONbase is not an array and does not support indexes";
constexpr const char* kNoCount = "TJSONbase is not an array and does not have Count property";
constexpr const char* kEmptyName = "Associative arrays do not support empty index";
constexpr const char* kListByName = "TJSONlist use only Integer indexes - not String";

// Code points of the Windows-1252 bytes 0x80 to 0x9F; the five unassigned ones keep their
// own value. Every other byte is its own code point.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Inverse direction of CodePointToAnsi, used when writing. Only 0x80 to 0x9F need the table: byte
// 0x80 gives 0x20AC, while byte 0xE9 gives 0x00E9 directly.
char16_t CodeUnitOf(unsigned char byte) {
  return byte >= 0x80 && byte <= 0x9F ? kHighControls[byte - 0x80] : char16_t{byte};
}

// The format must hold exactly one %d, which takes the position; a longer result is cut at 127
// characters.
std::string Formatted(const char* format, int position) {
  char message[128];
  std::snprintf(message, sizeof message, format, position);
  return message;
}

// The byte a code unit (or a whole code point) has in the code page; 191 when none.
std::string CodePointToAnsi(char32_t cp) {
  // Builds the UTF-8 form by hand and lets DecodeUTF8ToAnsi do the mapping. For example 0x20AC
  // becomes the bytes E2 82 AC. Code points from 0x10000 up never get that far, so no four-byte
  // form is needed.
  std::string utf8;
  if (cp < 0x80) {
    utf8 += static_cast<char>(cp);
  } else if (cp < 0x800) {
    utf8 += static_cast<char>(0xC0 | (cp >> 6));
    utf8 += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // A surrogate standing alone is no character and has no valid UTF-8 form, so it is answered
    // before any bytes are built.
    if (cp >= 0xD800 && cp <= 0xDFFF) return "\xBF";
    utf8 += static_cast<char>(0xE0 | (cp >> 12));
    utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    utf8 += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    return "\xBF";
  }
  // The five unassigned bytes stand for the code points of their own value.
  if (cp == 0x81 || cp == 0x8D || cp == 0x8F || cp == 0x90 || cp == 0x9D)
    return std::string(1, static_cast<char>(cp));
  return DecodeUTF8ToAnsi(utf8);
}

// The parser of documents (and of lone values for ParseJSONValue). In event mode it
// reports instead of building, through the same descent.
class TJSONParser {
 public:
  // Both the text and the event procedure are borrowed and must outlive the parser. A null events
  // pointer selects tree building; otherwise every parsing method returns null and reports through
  // the procedure.
  TJSONParser(std::string_view text, const TJSONEventProc* events) : text_(text), events_(events) {}

  // Reads exactly one value and insists that nothing but blanks follows it. With any_value false,
  // the first character must open a list or object and a blank text answers null; with any_value
  // true, a blank text raises.
  std::unique_ptr<TJSONbase> ParseDocument(bool any_value) {
    SkipBlanks();
    if (pos_ >= text_.size()) {
      if (any_value) Unexpected();
      return nullptr;
    }
    const char first = text_[pos_];
    if (!any_value && first != '[' && first != '{') Unexpected();
    std::unique_ptr<TJSONbase> value = ParseValue(0);
    // In event mode a null value is the normal result, so only tree building can take null as a
    // sign that nothing was read, as with the text "tru".
    if (!value && !events_) Unexpected();
    SkipBlanks();
    if (pos_ < text_.size()) Unexpected();
    return value;
  }

 private:
  // Nesting deeper than this is refused rather than risking the stack.
  static constexpr int kMaxDepth = 512;

  [[noreturn]] void Raise(const char* format) const {
    throw EJSONError(Formatted(format, static_cast<int>(pos_)));
  }
  // Quotes at most 20 characters of the text from the current position, so pos_ must still stand
  // on the offending character when this is called.
  [[noreturn]] void Unexpected() const {
    char message[96];
    std::snprintf(message, sizeof message, "Unexpected character at position %d - %.20s",
                  static_cast<int>(pos_), std::string(text_.substr(pos_, 20)).c_str());
    throw EJSONError(message);
  }

  void SkipBlanks() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r' || text_[pos_] == '\n'))
      ++pos_;
  }

  // Matches without regard to case, provided word is given in lower case, and moves pos_ only on a
  // full match. It does not look at what follows: in "trueish" the literal is taken and the caller
  // then fails on the "i".
  bool Word(std::string_view word) {
    if (text_.size() - pos_ < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      char c = text_[pos_ + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    pos_ += word.size();
    return true;
  }

  // Dereferences events_ unchecked, so callers test it first.
  void Emit(TJSONEvent event, const Variant& value = Variant::Null()) const { (*events_)(event, value); }

  // A scalar: an element, or its event. Null (and no event) when no value is there.
  std::unique_ptr<TJSONbase> Scalar(TJSONEvent event, Variant value, bool& read) {
    // Set in both modes, because the null returned in event mode would otherwise look the same as
    // no value at all.
    read = true;
    if (events_) {
      Emit(event, value);
      return nullptr;
    }
    return MakeJSONValue(value);
  }

  // Null with read false when no value begins here.
  std::unique_ptr<TJSONbase> ParseValue(int depth, bool* read_out = nullptr) {
    bool read = false;
    std::unique_ptr<TJSONbase> value = ParseValueAt(depth, read);
    if (read_out) *read_out = read;
    return value;
  }

  // Chooses the reading by the first character. Where no value begins it returns null with read
  // still false and pos_ unmoved, which lets the list or object that called it raise the error
  // that fits its own context.
  std::unique_ptr<TJSONbase> ParseValueAt(int depth, bool& read) {
    // The root is at depth 0 and each list or object passes depth + 1 to its children, so a value
    // at depth 513 raises.
    if (depth > kMaxDepth) Raise("Nesting too deep at position %d");
    SkipBlanks();
    if (pos_ >= text_.size()) return nullptr;
    const char c = text_[pos_];
    if (c == '{') {
      read = true;
      return ParseObject(depth);
    }
    if (c == '[') {
      read = true;
      return ParseList(depth);
    }
    if (c == '"') return Scalar(TJSONEvent::kString, Variant(ParseString()), read);
    if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = pos_;
      std::unique_ptr<TJSONbase> number = Scalar(TJSONEvent::kNumber, ParseNumber(), read);
      const std::string_view written = text_.substr(start, pos_ - start);
      // The written digits are kept for float elements without an exponent: "0.07", but also
      // "3000000000", which is of the float kind for being wider than 32 bits. This must come
      // after the element is made, since SetValue clears the number text. In event mode number is
      // null and the written form is not kept.
      if (number && number->GetKind() == TJSONKind::kFloat && written.find_first_of("eE") == std::string_view::npos)
        number->SetNumberText(std::string(written));
      return number;
    }
    if (Word("true")) return Scalar(TJSONEvent::kBoolean, Variant(true), read);
    if (Word("false")) return Scalar(TJSONEvent::kBoolean, Variant(false), read);
    if (Word("null")) return Scalar(TJSONEvent::kString, Variant::Null(), read);
    if (c == ',' || c == ']' || c == '}') return nullptr;
    // The beginning of a word that is no literal gives no value.
    if (c == 't' || c == 'f' || c == 'n' || c == 'T' || c == 'F' || c == 'N') return nullptr;
    Unexpected();
  }

  // Expects pos_ on the opening bracket and leaves it just past the closing one. In event mode
  // list stays null throughout, and a start event may already have been delivered when a later
  // error raises.
  std::unique_ptr<TJSONbase> ParseList(int depth) {
    std::unique_ptr<TJSONlist> list = events_ ? nullptr : std::make_unique<TJSONlist>();
    if (events_) Emit(TJSONEvent::kListStart);
    ++pos_;
    SkipBlanks();
    // The empty list is settled before the loop, because inside the loop a closing bracket where
    // an element is due is an error.
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      if (events_) Emit(TJSONEvent::kListEnd);
      return list;
    }
    for (;;) {
      SkipBlanks();
      if (pos_ >= text_.size()) throw EJSONError("Missing closing bracket for array");
      bool read = false;
      std::unique_ptr<TJSONbase> item = ParseValue(depth + 1, &read);
      // Reached for "[1,]": after the comma the bracket begins no value, so it raises with
      // position 3. At the end of the text the missing bracket is reported instead.
      if (!read) {
        if (pos_ >= text_.size()) throw EJSONError("Missing closing bracket for array");
        Raise("Empty element at position %d");
      }
      if (list) list->Add(std::move(item));
      SkipBlanks();
      if (pos_ >= text_.size()) throw EJSONError("Missing closing bracket for array");
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == ']') {
        ++pos_;
        if (events_) Emit(TJSONEvent::kListEnd);
        return list;
      }
      Unexpected();
    }
  }

  // Follows the same course as ParseList, with a name and a colon before each value. Members are
  // added in text order and repeated names are all kept, which lets the later lookup find the last
  // one.
  std::unique_ptr<TJSONbase> ParseObject(int depth) {
    std::unique_ptr<TJSONobject> object = events_ ? nullptr : std::make_unique<TJSONobject>();
    if (events_) Emit(TJSONEvent::kObjectStart);
    ++pos_;
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      if (events_) Emit(TJSONEvent::kObjectEnd);
      return object;
    }
    for (;;) {
      SkipBlanks();
      if (pos_ >= text_.size()) throw EJSONError("Missing closing bracket for array");
      // Catches a stray or trailing comma before the quote test, so {"a":1,} raises an empty
      // element at position 7 and not an unquoted name.
      if (text_[pos_] == ',' || text_[pos_] == '}') Raise("Empty element at position %d");
      if (text_[pos_] != '"') Raise("Unquoted property name at position %d");
      const std::size_t name_at = pos_;
      std::string name = ParseString();
      if (name.empty()) {
        // ParseString has already moved past the closing quote; going back makes the message point
        // at the opening one.
        pos_ = name_at;
        Raise("Empty property name at position %d");
      }
      if (events_) Emit(TJSONEvent::kName, Variant(name));
      SkipBlanks();
      if (pos_ >= text_.size() || text_[pos_] != ':')
        Raise("Missing property name/value delimiter (:) at position %d");
      ++pos_;
      SkipBlanks();
      // Tested before ParseValue so that {"a":} gets its own message, here with position 5.
      if (pos_ < text_.size() && (text_[pos_] == ',' || text_[pos_] == '}'))
        Raise("Missing property value at position %d");
      if (pos_ >= text_.size()) throw EJSONError("Missing closing bracket for array");
      bool read = false;
      std::unique_ptr<TJSONbase> value = ParseValue(depth + 1, &read);
      if (!read) Raise("Empty element at position %d");
      if (object) object->AddMember(std::move(name), std::move(value));
      SkipBlanks();
      if (pos_ >= text_.size()) throw EJSONError("Missing closing bracket for array");
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == '}') {
        ++pos_;
        if (events_) Emit(TJSONEvent::kObjectEnd);
        return object;
      }
      Unexpected();
    }
  }

  // The contents up to the next double quote that no backslash escapes, unescaped.
  std::string ParseString() {
    // pos_ stays on the opening quote until the closing one is found, so the unterminated error
    // reports where the string began.
    const std::size_t start = pos_;
    std::size_t end = start + 1;
    for (;; ++end) {
      if (end >= text_.size()) Raise("Unterminated string at position %d");
      if (text_[end] == '\\') {
        // Skips the escaped character together with the loop's own step, so an escaped quote does
        // not end the string, while in \\" the second backslash is the one skipped and the quote
        // does end it.
        ++end;
        continue;
      }
      if (text_[end] == '"') break;
    }
    pos_ = end + 1;
    return Unescape(text_.substr(start + 1, end - start - 1));
  }

  // Turns escapes into code page bytes; all other bytes, raw control characters included, are
  // copied unchanged. An unknown escape raises, quoting the whole contents with a position counted
  // from 1 within them.
  static std::string Unescape(std::string_view contents) {
    std::string out;
    out.reserve(contents.size());
    for (std::size_t i = 0; i < contents.size(); ++i) {
      const char c = contents[i];
      if (c != '\\') {
        out += c;
        continue;
      }
      const std::size_t after = i + 1;  // the character after the backslash, from 0
      const char e = after < contents.size() ? contents[after] : '\0';
      i = after;
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '"': case '/': case '\\': case ' ': out += e; break;
        case 'u': case 'U': {
          char32_t unit = 0;
          if (!Hex4(contents, after + 1, unit)) BadEscape("Invalid UNICODE escape sequence", after, contents);
          // Leaves i on the last of the four digits; the loop's own increment then moves to the
          // next character.
          i = after + 4;
          // A surrogate pair is one character, which the code page lacks.
          if (unit >= 0xD800 && unit <= 0xDBFF && i + 2 < contents.size() && contents[i + 1] == '\\' &&
              (contents[i + 2] == 'u' || contents[i + 2] == 'U')) {
            char32_t low = 0;
            if (Hex4(contents, i + 3, low) && low >= 0xDC00 && low <= 0xDFFF) {
              i += 6;
              unit = 0x10000;
            }
          }
          out += CodePointToAnsi(unit);
          break;
        }
        default:
          BadEscape("Unrecognized escape sequence", after, contents);
      }
    }
    return out;
  }

  // False when fewer than four characters remain or one is no hex digit; value may then hold a
  // partial result and must not be used.
  static bool Hex4(std::string_view text, std::size_t at, char32_t& value) {
    if (at + 4 > text.size()) return false;
    value = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char h = text[k];
      value <<= 4;
      if (h >= '0' && h <= '9') value |= static_cast<char32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') value |= static_cast<char32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') value |= static_cast<char32_t>(h - 'A' + 10);
      else return false;
    }
    return true;
  }

  [[noreturn]] static void BadEscape(const char* what, std::size_t after, std::string_view contents) {
    throw EJSONError(std::string(what) + " at position " + std::to_string(after + 1) + " in \"" +
                     std::string(contents) + "\"");
  }

  // Finds the extent of the number first, then converts it. A fraction or exponent makes it a
  // double even when whole, so 1e3 is a float. Leading zeros are accepted, and a minus without
  // digits raises at the minus.
  Variant ParseNumber() {
    const std::size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    if (!digits()) {
      pos_ = start;
      Unexpected();
    }
    bool is_float = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) Raise("Missing fractional part of a floating-point number at position %d");
      is_float = true;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) Raise("Exponent of the number is not integer at position %d");
      is_float = true;
    }
    const std::string_view number = text_.substr(start, pos_ - start);
    if (!is_float) {
      int64_t value = 0;
      const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
      // A whole number too wide for 64 bits falls through to the double conversion, so
      // 9223372036854775808 is read as a double and does not raise.
      if (error == std::errc() && end == number.data() + number.size()) return Variant(value);
    }
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // A number past the double's range has no value to keep: refused rather than read as 0.
    if (error == std::errc::result_out_of_range && !Underflows(number)) {
      pos_ = start;
      Raise("Number out of range at position %d");
    }
    // On an error from_chars does not write to value, so an underflow such as 1e-400 arrives here
    // with the initial 0.
    return Variant(value);
  }

  // Out of range below the smallest double reads as 0; only a magnitude past the largest
  // overflows. The magnitude is the decimal exponent of the first significant digit.
  static bool Underflows(std::string_view number) {
    if (number[0] == '-') number.remove_prefix(1);
    const std::size_t e = std::min(number.find_first_of("eE"), number.size());
    const std::string_view mantissa = number.substr(0, e);
    const std::size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) return true;
    const std::size_t whole = std::min(mantissa.find('.'), mantissa.size());
    int64_t magnitude = first < whole ? static_cast<int64_t>(whole - first - 1)
                                      : -static_cast<int64_t>(first - whole);
    if (e < number.size()) {
      std::string_view digits = number.substr(e + 1);
      const bool negative = digits[0] == '-';
      if (digits[0] == '-' || digits[0] == '+') digits.remove_prefix(1);
      int64_t exponent = 0;
      // The cap keeps a very long exponent from overflowing the 64-bit sum.
      for (const char c : digits) exponent = std::min<int64_t>(exponent * 10 + (c - '0'), 1000000);
      magnitude += negative ? -exponent : exponent;
    }
    return magnitude < 0;
  }

  // Borrowed; the parser copies out the strings it keeps.
  std::string_view text_;
  const TJSONEventProc* events_;
  // Offset of the next unread character, counted from 0; the error messages print it as their
  // position.
  std::size_t pos_ = 0;
};

// Decides between the integer and float kinds. The range is symmetric, so -2147483648 is already
// of the float kind.
bool FitsInteger(int64_t value) { return value >= -2147483647 && value <= 2147483647; }

// Gives the shortest digits that read back as the same double. A whole one loses its fraction:
// 100.0 is written as 100 and reads back as an integer. Infinities and NaN have no JSON form and
// become null.
std::string FloatText(double value) {
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : "null";
}

void WriteString(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '/': out += "\\/"; break;
      case '\\': out += "\\\\"; break;
      // Kept out of documents that pages embed.
      case '\'': out += "\\u0027"; break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 32 && byte <= 126) {
          out += c;
          break;
        }
        const char16_t unit = CodeUnitOf(byte);
        out += "\\u";
        // Takes the four hex digits from the highest down, 4 bits at a time.
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 15];
      }
    }
  }
  out += '"';
}

// Recurses through the children in stored order, so repeated member names are all written. The
// value is used for scalars only; for a list or object it is ignored.
void WriteElement(std::string& out, const TJSONbase& element, const Variant& value) {
  switch (element.GetKind()) {
    case TJSONKind::kNull: out += "null"; return;
    case TJSONKind::kBoolean: out += value.AsBool() ? "true" : "false"; return;
    case TJSONKind::kInteger: out += std::to_string(value.AsInt64()); return;
    case TJSONKind::kFloat:
      // A float element may hold an Int64 that is merely too wide for the integer kind; writing it
      // as an integer keeps all its digits, which a double could not do above 2^53.
      out += value.IsInteger() ? std::to_string(value.AsInt64()) : FloatText(value.AsDouble());
      return;
    case TJSONKind::kString: WriteString(out, value.AsString()); return;
    case TJSONKind::kList:
    case TJSONKind::kObject: {
      const bool object = element.GetKind() == TJSONKind::kObject;
      out += object ? '{' : '[';
      for (int32_t i = 0; i < element.GetCount(); ++i) {
        if (i) out += ',';
        if (object) {
          WriteString(out, element.GetName(i));
          out += ':';
        }
        const TJSONbase& child = *element.GetItem(i);
        WriteElement(out, child, child.GetValue());
      }
      out += object ? '}' : ']';
      return;
    }
  }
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

// Changes the kind along with the value, so a scalar can turn into any other scalar. Lists and
// objects are refused before anything changes, since their children would be left without a
// matching kind.
void TJSONbase::SetValue(const Variant& value) {
  if (kind_ == TJSONKind::kList || kind_ == TJSONKind::kObject) throw EJSONError(kNoValueOfArray);
  // The text belongs to the old number; left in place, it would contradict the new value.
  number_text_.clear();
  if (VarIsEmptyOrNull(value)) {
    kind_ = TJSONKind::kNull;
    value_ = Variant::Null();
  } else if (value.Type() == VarType::kBoolean) {
    kind_ = TJSONKind::kBoolean;
    value_ = Variant(value.AsBool());
  } else if (value.IsInteger()) {
    kind_ = FitsInteger(value.AsInt64()) ? TJSONKind::kInteger : TJSONKind::kFloat;
    value_ = Variant(value.AsInt64());
  } else if (value.IsFloat()) {
    kind_ = TJSONKind::kFloat;
    value_ = Variant(value.AsDouble());
  } else if (value.IsString()) {
    kind_ = TJSONKind::kString;
    value_ = Variant(value.AsString());
  } else {
    throw EJSONError("Invalid data type assigned to TJSONbase");
  }
}

std::string TJSONbase::GetText() const {
  std::string text;
  WriteElement(text, *this, value_);
  return text;
}

// for_count only selects the message. Methods that also call GetCount run this check first, so
// that a scalar raises the message about indexes and not the one about Count.
void TJSONbase::RequireArray(bool for_count) const {
  if (kind_ != TJSONKind::kList && kind_ != TJSONKind::kObject)
    throw EJSONError(for_count ? kNoCount : kNotAnArray);
}

int32_t TJSONbase::GetCount() const {
  RequireArray(true);
  return static_cast<int32_t>(items_.size());
}

// An index out of range answers null, but asking a scalar for an item raises.
TJSONbase* TJSONbase::GetItem(int32_t index) const {
  RequireArray();
  if (index < 0 || index >= GetCount()) return nullptr;
  return items_[static_cast<std::size_t>(index)].get();
}

void TJSONbase::RequireIndex(int32_t index) const {
  RequireArray();
  if (index >= 0 && index < GetCount()) return;
  char message[96];
  std::snprintf(message, sizeof message, "Index (%d) is outside the array (%d)", index, GetCount());
  throw EJSONError(message);
}

// The name at the index is left alone, so an object's member keeps its name and position and the
// name index stays valid. Pointers to the replaced child are dead afterwards.
void TJSONbase::SetItem(int32_t index, std::unique_ptr<TJSONbase> element) {
  RequireIndex(index);
  if (!element) element = std::make_unique<TJSONbase>();
  element->parent_ = this;
  items_[static_cast<std::size_t>(index)] = std::move(element);
}

std::unique_ptr<TJSONbase> TJSONbase::Extract(int32_t index) {
  RequireIndex(index);
  // The new null element fills the gap, so the count, the names and the positions in the name
  // index all remain true.
  auto placeholder = std::make_unique<TJSONbase>();
  placeholder->parent_ = this;
  std::unique_ptr<TJSONbase> taken = std::move(items_[static_cast<std::size_t>(index)]);
  items_[static_cast<std::size_t>(index)] = std::move(placeholder);
  return taken;
}

const std::string& TJSONbase::GetName(int32_t index) const {
  RequireIndex(index);
  return names_[static_cast<std::size_t>(index)];
}

// Taking a view lets the index be searched without building a std::string; stored names convert to
// the same view and so hash alike.
std::size_t TJSONbase::TNameHash::operator()(std::string_view name) const {
  return static_cast<uint32_t>(HashOfBytes(name));
}

// Uses the index once it exists and otherwise scans from the end, so both ways find the last of a
// repeated name.
TJSONbase* TJSONbase::GetChild(std::string_view name) const {
  if (kind_ != TJSONKind::kObject) return nullptr;
  if (name_index_) {
    const auto found = name_index_->find(name);
    return found == name_index_->end() ? nullptr : items_[found->second].get();
  }
  for (std::size_t i = items_.size(); i-- > 0;) {
    if (names_[i] == name) return items_[i].get();
  }
  return nullptr;
}

// Must run after the name and item have been appended. Below eight members it does nothing; the
// eighth builds the index over all names, and later additions store one entry each. Going upward,
// later positions overwrite earlier ones: names a, b, a leave a at 2.
void TJSONbase::IndexName(std::size_t position) {
  if (!name_index_) {
    if (kind_ != TJSONKind::kObject || items_.size() < kIndexedMembers) return;
    name_index_ = std::make_unique<TNameIndex>();
    for (std::size_t i = 0; i < names_.size(); ++i) (*name_index_)[names_[i]] = i;
    return;
  }
  (*name_index_)[names_[position]] = position;
}

void TJSONbase::SetChild(std::string_view name, std::unique_ptr<TJSONbase> element) {
  RequireArray();
  if (kind_ == TJSONKind::kList) throw EJSONError(kListByName);
  if (name.empty()) throw EJSONError(kEmptyName);
  // Scans from the end to pick the same member GetChild would. The replacement keeps its place in
  // the order; a new name goes to the end.
  for (std::size_t i = items_.size(); i-- > 0;) {
    if (names_[i] == name) {
      SetItem(static_cast<int32_t>(i), std::move(element));
      return;
    }
  }
  AddItem(std::string(name), std::move(element));
}

// Pointers to children handed out earlier are dead after this. The name index must go too, since
// its positions would point into the emptied vector; it is built again when eight members are
// reached.
void TJSONbase::Clear() {
  RequireArray();
  names_.clear();
  items_.clear();
  name_index_.reset();
}

void TJSONbase::ForEach(
    const std::function<void(const std::string& name, TJSONbase& child, bool& stop)>& visit) const {
  RequireArray();
  bool stop = false;
  // The size is read again on each round, so children appended by the visitor are visited as well.
  for (std::size_t i = 0; i < items_.size() && !stop; ++i) {
    // A copy of the name, so the reference given to the visitor stays good even if adding a member
    // makes names_ reallocate.
    const std::string name = kind_ == TJSONKind::kList ? std::to_string(i) : names_[i];
    visit(name, *items_[i], stop);
  }
}

// The one place where children are appended. Lists store an empty name too, which keeps names_ and
// items_ the same length. The returned pointer is not owned by the caller and survives growth of
// the vector, as each element has its own allocation.
TJSONbase* TJSONbase::AddItem(std::string name, std::unique_ptr<TJSONbase> item) {
  if (!item) item = std::make_unique<TJSONbase>();
  item->parent_ = this;
  TJSONbase* added = item.get();
  names_.push_back(std::move(name));
  items_.push_back(std::move(item));
  IndexName(items_.size() - 1);
  return added;
}

TJSONbase* TJSONlist::Add(std::unique_ptr<TJSONbase> item) { return AddItem({}, std::move(item)); }

TJSONbase* TJSONobject::AddMember(std::string name, std::unique_ptr<TJSONbase> item) {
  // Checked here because AddItem accepts empty names, which lists depend on.
  if (name.empty()) throw EJSONError(kEmptyName);
  return AddItem(std::move(name), std::move(item));
}

std::unique_ptr<TJSONbase> MakeJSONValue(const Variant& value) {
  auto element = std::make_unique<TJSONbase>();
  element->SetValue(value);
  return element;
}

std::unique_ptr<TJSONbase> ParseJSON(std::string_view text) {
  return TJSONParser(text, nullptr).ParseDocument(false);
}

// An empty procedure falls back to building the tree. With a procedure, events are delivered while
// reading goes on, so the receiver may have seen part of a document before EJSONError is raised.
std::unique_ptr<TJSONbase> ParseJSON(std::string_view text, const TJSONEventProc& events) {
  if (!events) return ParseJSON(text);
  TJSONParser(text, &events).ParseDocument(false);
  return nullptr;
}

// The text null gives an element of the null kind, not a null pointer; a blank text raises here,
// where ParseJSON would answer null.
std::unique_ptr<TJSONbase> ParseJSONValue(std::string_view text) {
  return TJSONParser(text, nullptr).ParseDocument(true);
}

// The default stands in only for a missing member. One that is present but null, or is a list or
// object, answers a null Variant.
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
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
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

// Keeps two running sums modulo 2^32, where b adds up the successive values of a and so makes the
// order of the groups count.
int32_t HashOfBytes(std::string_view text) {
  uint32_t a = 0;
  uint32_t b = 0;
  std::size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    const uint32_t w = static_cast<uint32_t>(static_cast<unsigned char>(text[i])) |
                       static_cast<uint32_t>(static_cast<unsigned char>(text[i + 1])) << 8 |
                       static_cast<uint32_t>(static_cast<unsigned char>(text[i + 2])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(text[i + 3])) << 24;
    a += w;
    b += a;
  }
  if (text.empty()) return 0;
  // Takes the 0 to 3 bytes left over, padded with zeros; when the length is a multiple of 4 this
  // still adds a to b once more. For "a" both sums are 0x61 and the result is 0x610061.
  uint32_t w = 0;
  for (std::size_t k = 0; i + k < text.size(); ++k)
    w |= static_cast<uint32_t>(static_cast<unsigned char>(text[i + k])) << (8 * k);
  a += w;
  b += a;
  return static_cast<int32_t>(a ^ (b << 16));
}

}  // namespace qel
