// Queries, fields, parameters and copied cursors of the ODBC back end.
#include "db/odbc/odbc_query.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include "db/dataset_indexer.h"
#include "db/db_errors.h"
#include "foundation/exact_decimal.h"
#include "db/factory_pool.h"
#include "db/odbc/odbc_connection.h"
#include "db/params.h"
#include "db/table_metadata.h"
#include "foundation/ansi.h"
#include "foundation/log_files.h"
#include "foundation/stream_adapters.h"
#include "platform/debug_output.h"
#include "recordset/date_time.h"
#include "recordset/variant_convert.h"
#include "stream/buffered_temp_stream.h"
#include "stream/ole_stream_adapter.h"

namespace qel {
namespace {

// Whole milliseconds, cut off rather than rounded: 0.9 ms counts as 0. PrepareToExecuteRatio
// therefore has to expect an execution time of zero.
uint32_t ElapsedMs(std::chrono::steady_clock::time_point start) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count());
}

// The casts to unsigned char are needed: std::toupper is undefined for the negative values that
// accented letters have in a signed char.
bool SameAsciiName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// "12.345" has 3 places; "12" and "12." have 0. Used for the wording of the refusal in
// DecimalToCurrency, not for its decision.
int32_t PlacesOf(const std::string& text) {
  const size_t point = text.find('.');
  return point == std::string::npos ? 0 : static_cast<int32_t>(text.size() - point - 1);
}

// Ten-thousandths of a decimal the server sent, exactly; a value that does not fit, or
// that the double it travels in cannot hold, is refused by field and value. The server
// writes a NUMERIC's value with every place of its column.
int64_t DecimalToCurrency(const std::string& text, const std::string& field) {
  // Two readings of the same text: `money` scaled to four places ("12.5" becomes 125000), and its
  // shape, which tells how many places it has of its own.
  const std::optional<int64_t> money = ParseScaledDecimal(text, 4);
  const std::optional<TDecimalShape> shape = DecimalShapeOf(text);
  // A second chance for an amount that fails the four-place test: the text is scaled by its own
  // places and tested again. A text without a decimal shape gets none.
  const auto held_at_own_places = [&] {
    if (!shape) return false;
    const std::optional<int64_t> own = ParseScaledDecimal(text, shape->places);
    return own && DecimalHeldByDouble(*own, shape->places);
  };
  // A text that does not parse at four places is refused whatever its own places say, since the
  // four-place amount is what the callers receive.
  if (!money || !(MoneyHeldExactly(*money) || held_at_own_places()))
    throw Exception(InexactDecimalMessage(text, field, PlacesOf(text)));
  return *money;
}

// What the broker learnt of the database's tables goes: their metadata, and the
// translator's table fields with its kept translations, which decide where a row filter
// applies (a column added outside may be one a filter names). Every pooled connection is
// cleaned at its return, so no statement prepared or parsed before the change stays.
void ForgetSchema(TqelODBCConnection& connection) {
  WriteLog(0, "SCHEMA_CHANGED_OUTSIDE: the broker reads the tables' columns again", "DB");
  ClearCachedTableMetadata(&connection);
  FlushDataPools(true);
}

// The whole content of a stream value, from its start.
std::string ReadStreamValue(IUnknown* unknown) {
  // IStream is tried first and IOleStream after it; an object with neither interface raises the
  // same error as a null pointer.
  if (!unknown) throw Exception("Not a stream");
  ComPtr<IStream> plain;
  if (unknown->QueryInterface(IID_IStream, reinterpret_cast<void**>(plain.Receive())) == S_OK && plain)
    return IStreamToString(plain.Get());
  ComPtr<IOleStream> stream;
  if (unknown->QueryInterface(IID_IOleStream, reinterpret_cast<void**>(stream.Receive())) != S_OK ||
      !stream)
    throw Exception("Not a stream");
  // The client may have left the stream anywhere, so it is set back to its start; without this
  // only the rest of the value would be read.
  uint64_t position = 0;
  if (stream->Seek(0, kStreamSeekSet, &position) != S_OK) throw Exception("Stream seek failed");
  std::string bytes;
  char buffer[65536];
  for (;;) {
    uint32_t got = 0;
    const HRESULT hr = stream->Read(buffer, sizeof buffer, &got);
    // S_FALSE is how a stream may report fewer bytes than asked for, so it is no failure here.
    if (hr != S_OK && hr != S_FALSE) throw Exception("Stream read failed");
    bytes.append(buffer, got);
    // Only a read of zero bytes ends the loop, not a short one: 100000 bytes may come as 65536,
    // then 34464, then 0.
    if (got == 0) break;
  }
  return bytes;
}

// A value of no bytes or past 254 leaves as a stream.
void PutBlob(const std::string& bytes, TqelVarData* result) {
  // 1 to 254 bytes leave as a plain value; 255 bytes already take the stream path.
  if (!bytes.empty() && bytes.size() < 255) {
    VarData(bytes).CopyTo(result);
    return;
  }
  auto stream = std::make_unique<TqelBufferedTempStream>(8192);
  if (!bytes.empty()) {
    stream->Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    // Writing leaves the position at the end; without the seek a reader would start there and find
    // nothing.
    stream->Seek(0, SeekOrigin::kBeginning);
  }
  ComPtr<TqelStreamAdapter> adapter(new TqelStreamAdapter(std::move(stream)));
  VarData::Interface(static_cast<IOleStream*>(adapter.Get())).CopyTo(result);
}

bool IsBlobType(TFieldType type) {
  return type == TFieldType::kBlob || type == TFieldType::kMemo || type == TFieldType::kFmtMemo;
}

}  // namespace

namespace odbc {

// The value's kind chooses the conversion, for fields and parameters alike. The column type
// matters for integers alone, and the name serves the error text of a decimal that cannot be held
// exactly.
VarData OdbcValueToVar(const TOdbcValue& v, TFieldType type, const std::string& name) {
  switch (v.kind) {
    case TOdbcValue::kNull: return VarData::Null();
    case TOdbcValue::kText:
    case TOdbcValue::kBinary: return VarData(v.bytes);
    case TOdbcValue::kInteger:
      // Small and plain integers become 32-bit values; an integer of any other type keeps its 64
      // bits.
      if (type == TFieldType::kSmallint || type == TFieldType::kInteger)
        return VarData(static_cast<int32_t>(v.integer));
      return VarData(v.integer);
    case TOdbcValue::kFloat: return VarData(v.real);
    case TOdbcValue::kDecimal:
      // "12.34" becomes 123400 and then 12.34 again. The currency value is built from a double,
      // which is why DecimalToCurrency refuses amounts a double cannot hold.
      return VarData::Currency(double(DecimalToCurrency(v.bytes, name)) / 10000.0);
    case TOdbcValue::kDate:
    case TOdbcValue::kTime:
    case TOdbcValue::kStamp: return VarData::Date(v.real);
    case TOdbcValue::kBool: return VarData(v.integer != 0);
  }
  return VarData::Null();
}

// ---- fields ----

HRESULT TqelFields::QueryInterface(const TGUID& iid, void** object) {
  // On success the caller owns one reference and must release it; for an unknown interface the
  // pointer is set to null.
  if (iid == IID_IUnknown || iid == IID_IqelBaseFields || iid == IID_IqelFields) {
    *object = static_cast<IqelFields*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

void TqelFields::ThrowIndexOutOfRange(int32_t index) {
  throw Exception("Field index out of range: " + std::to_string(index));
}

int32_t TqelFields::GetDataType(int32_t index) { return FieldTypeCode(Column(index).type); }

void TqelFields::GetValue(int32_t index, TqelVarData* result) {
  const TOdbcColumn& c = Column(index);
  OdbcValueToVar(statement_->Cell(static_cast<size_t>(index)), c.type, c.name).CopyTo(result);
}

// An unknown name raises here, while IndexOf answers -1 for it.
void TqelFields::GetValueByName(const char* name, TqelVarData* result) {
  const int32_t index = IndexOf(name);
  if (index < 0) throw Exception("Field " + std::string(TextArg(name)) + " not found");
  GetValue(index, result);
}

void TqelFields::GetName(int32_t index, IqelString** result) { PutQelString(Column(index).name, result); }

int32_t TqelFields::GetCount() { return static_cast<int32_t>(statement_->Columns().size()); }

bool TqelFields::IsNull(int32_t index) {
  // The result is not used; the call stands before Cell because the cast below would turn a
  // negative index into a huge one.
  Column(index);
  return statement_->Cell(static_cast<size_t>(index)).kind == TOdbcValue::kNull;
}

bool TqelFields::IsBlob(int32_t index) { return IsBlobType(Column(index).type); }

// Letter case is ignored and the first match wins, so of two columns with one name, as a join may
// give, the second can be reached by index alone.
int32_t TqelFields::IndexOf(const char* name) {
  const std::string_view wanted = TextArg(name);
  const auto& columns = statement_->Columns();
  for (size_t i = 0; i < columns.size(); ++i)
    if (SameAsciiName(columns[i].name, wanted)) return static_cast<int32_t>(i);
  return -1;
}

// NULL is passed on as no bytes, for which PutBlob makes an empty stream; IsNull is what tells it
// from an empty value.
void TqelFields::GetBlobValue(int32_t index, TqelVarData* result) {
  Column(index);
  const TOdbcValue& v = statement_->Cell(static_cast<size_t>(index));
  PutBlob(v.kind == TOdbcValue::kNull ? std::string() : v.bytes, result);
}

// Text, binary and decimal values give their bytes. The other kinds, NULL among them, give an
// empty string and a count of 0.
int32_t TqelFields::GetBlobBytes(int32_t index, IqelString** result) {
  Column(index);
  const TOdbcValue& v = statement_->Cell(static_cast<size_t>(index));
  const std::string bytes = v.kind == TOdbcValue::kText || v.kind == TOdbcValue::kBinary ||
                                    v.kind == TOdbcValue::kDecimal
                                ? v.bytes
                                : std::string();
  PutQelString(bytes, result);
  return static_cast<int32_t>(bytes.size());
}

namespace {

[[noreturn]] void ThrowBufferTooSmall(const TOdbcColumn& c) {
  throw Exception("Buffer too small for field " + c.name);
}

}  // namespace

// Writes the value in a fixed binary layout chosen by the column's type, not by the value's kind.
// A buffer that is too small raises before anything is written to it.
void TqelFields::GetData(int32_t index, void* buffer, int32_t buffer_size) {
  const TOdbcColumn& c = Column(index);
  const TOdbcValue& v = statement_->Cell(static_cast<size_t>(index));
  auto* out = static_cast<unsigned char*>(buffer);
  auto put = [&](const void* bytes, size_t n) {
    if (static_cast<int64_t>(n) > buffer_size) ThrowBufferTooSmall(c);
    std::memcpy(out, bytes, n);
  };
  // NULL writes a single zero byte and leaves the rest of the buffer as it was, so the caller
  // needs IsNull to tell it from a zero or an empty text.
  if (v.kind == TOdbcValue::kNull) {
    if (buffer_size < 1) ThrowBufferTooSmall(c);
    out[0] = 0;
    return;
  }
  switch (c.type) {
    case TFieldType::kSmallint: {
      const int16_t n = static_cast<int16_t>(v.integer);
      put(&n, 2);
      return;
    }
    case TFieldType::kInteger: {
      const int32_t n = static_cast<int32_t>(v.integer);
      put(&n, 4);
      return;
    }
    case TFieldType::kLargeint: put(&v.integer, 8); return;
    case TFieldType::kFloat: put(&v.real, 8); return;
    case TFieldType::kBCD: {
      // The amount travels as a 64-bit count of ten-thousandths: 12.34 is written as 123400.
      const int64_t money = DecimalToCurrency(v.bytes, c.name);
      put(&money, 8);
      return;
    }
    case TFieldType::kBoolean: {
      const uint8_t b = v.integer ? 1 : 0;
      put(&b, 1);
      return;
    }
    case TFieldType::kDate: {
      // A date gives its day number and a time its milliseconds, four bytes each; the other half
      // of the time stamp is dropped.
      const int32_t day = DateTimeToTimeStamp(v.real).date;
      put(&day, 4);
      return;
    }
    case TFieldType::kTime: {
      const int32_t ms = DateTimeToTimeStamp(v.real).time;
      put(&ms, 4);
      return;
    }
    case TFieldType::kDateTime: {
      // Date and time together leave as one count of milliseconds in a double, not as the
      // day-based number held in v.real.
      const double ms = TimeStampToMSecs(DateTimeToTimeStamp(v.real));
      put(&ms, 8);
      return;
    }
    default: {
      // The closing zero is written only where room is left: ten bytes of text fill a buffer of 10
      // without it and get it in a buffer of 11.
      put(v.bytes.data(), v.bytes.size());
      if (static_cast<int64_t>(v.bytes.size()) < buffer_size) out[v.bytes.size()] = 0;
      return;
    }
  }
}

// Only string columns report a size. The cap is applied before the cast, so that a very large size
// from the driver cannot overflow the 32-bit result.
int32_t TqelFields::GetSize(int32_t index) {
  const TOdbcColumn& c = Column(index);
  if (c.type == TFieldType::kString) return static_cast<int32_t>(std::min<SQLULEN>(c.size, 65535));
  return 0;
}

bool TqelFields::GetRequired(int32_t index) { return !Column(index).nullable; }

// ---- parameters ----

HRESULT TqelParams::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IqelBaseFields || iid == IID_IqelParams) {
    *object = static_cast<IqelParams*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// The range check for access by index. The reference points into the statement's own list, so a
// write through it changes the statement's parameter.
TOdbcParam& TqelParams::Param(int32_t index) {
  auto& params = statement_->Params();
  if (index < 0 || static_cast<size_t>(index) >= params.size())
    throw Exception("Parameter index out of range: " + std::to_string(index));
  return params[static_cast<size_t>(index)];
}

int32_t TqelParams::GetDataType(int32_t index) { return FieldTypeCode(Param(index).type); }

void TqelParams::GetValue(int32_t index, TqelVarData* result) {
  const TOdbcParam& p = Param(index);
  OdbcValueToVar(p.value, p.type, p.name).CopyTo(result);
}

// One name gives its value; "ID;NAME" gives an array of two. A name the statement does not have
// raises, also inside a list.
void TqelParams::GetValueByName(const char* name, TqelVarData* result) {
  const std::string_view names = TextArg(name);
  auto value_of = [this](std::string_view one) {
    const int32_t index = IndexOf(std::string(one).c_str());
    if (index < 0) throw EDatabaseError("Parameter '" + std::string(one) + "' not found");
    const TOdbcParam& p = Param(index);
    return OdbcValueToVar(p.value, p.type, p.name);
  };
  if (names.find(';') == std::string_view::npos) {
    value_of(names).CopyTo(result);
    return;
  }
  // A list of names: their values in the listed order.
  std::vector<Variant> values;
  // For "ID;NAME" the first pass takes "ID" (0 to 2) and moves start to 3; the second finds no
  // further semicolon, takes the rest and stops. A semicolon at the end adds an empty name, which
  // is looked up like the others.
  for (size_t start = 0;;) {
    const size_t end = names.find(';', start);
    VarData one = value_of(names.substr(start, end == std::string_view::npos ? end : end - start));
    values.push_back(ToVariant(*one.In()));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  FromVariant(Variant::Array(std::move(values))).CopyTo(result);
}

void TqelParams::GetName(int32_t index, IqelString** result) { PutQelString(Param(index).name, result); }

int32_t TqelParams::GetCount() { return static_cast<int32_t>(statement_->Params().size()); }

bool TqelParams::IsNull(int32_t index) { return Param(index).value.kind == TOdbcValue::kNull; }

// The set differs from IsBlobType, which serves the fields: raw bytes count as a blob here.
bool TqelParams::IsBlob(int32_t index) {
  const TFieldType type = Param(index).type;
  return type == TFieldType::kBytes || type == TFieldType::kBlob || type == TFieldType::kMemo;
}

int32_t TqelParams::IndexOf(const char* name) {
  const std::string_view wanted = TextArg(name);
  const auto& params = statement_->Params();
  for (size_t i = 0; i < params.size(); ++i)
    if (SameAsciiName(params[i].name, wanted)) return static_cast<int32_t>(i);
  return -1;
}

// The bytes leave as a plain value whatever their length, without the stream that the fields'
// GetBlobValue may make.
void TqelParams::GetBlobValue(int32_t index, TqelVarData* result) {
  VarData(Param(index).value.bytes).CopyTo(result);
}

int32_t TqelParams::GetBlobBytes(int32_t index, IqelString** result) {
  const std::string& bytes = Param(index).value.bytes;
  PutQelString(bytes, result);
  return static_cast<int32_t>(bytes.size());
}

// Converts the client's value by the declared type. The result is built in `out` and stored at the
// end, so a conversion that raises leaves the parameter with its former type and value.
void TqelParams::SetValue(int32_t index, int32_t type_code, const TqelVarData* value) {
  TOdbcParam& p = Param(index);
  // A null pointer counts as an empty value and so sets the parameter to NULL.
  const VarData v(value ? *value : TqelVarData{});
  TFieldType type = FieldTypeOfCode(type_code);
  TOdbcValue out;
  // NULL still records the declared type, so that the parameter stays typed without a value.
  if (v.IsEmpty() || v.IsNull()) {
    p.type = type;
    p.value = out;
    return;
  }
  // Tested before the switch, so the declared type has no say in the form: true given for an
  // integer parameter also becomes the text "T".
  if (v.Type() == var_code::kBoolean) {
    // Booleans travel as "T" or "F", as every dialect's scripts expect them.
    out.kind = TOdbcValue::kText;
    out.bytes = v.AsBool() ? "T" : "F";
    p.type = type;
    p.value = std::move(out);
    return;
  }
  // Text of 8001 bytes or more turns the parameter into a memo whatever type was declared, except
  // for a blob; text of exactly 8000 bytes keeps its type.
  if (v.IsText() && v.AsString().size() > 8000 && type != TFieldType::kBlob) type = TFieldType::kMemo;
  switch (type) {
    case TFieldType::kBlob:
    case TFieldType::kMemo:
    case TFieldType::kBytes:
    case TFieldType::kVarBytes:
      try {
        if (v.IsText()) out.bytes = v.AsString();
        else if (v.IsInterface()) out.bytes = ReadStreamValue(v.AsInterface());
        else throw Exception("Invalid value");
      } catch (const Exception& e) {
        // The error is raised anew because the stream reader does not know which parameter it
        // serves; the class name of the first error goes along.
        throw Exception("Invalid value for MEMO/BLOB parameter " + p.name, e.ClassName());
      }
      // Only a memo is marked as text; blobs and both byte types are binary, also when the client
      // gave them as text.
      out.kind = type == TFieldType::kMemo ? TOdbcValue::kText : TOdbcValue::kBinary;
      break;
    case TFieldType::kCurrency:
    case TFieldType::kBCD:
    case TFieldType::kFMTBcd: {
      // Exact decimals: the amount's text with four places, read by the server as numeric.
      const std::optional<int64_t> money =
          v.IsText() ? ParseScaledDecimal(v.AsString(), 4) : ScaledOfDouble(v.AsDouble(), 4);
      // No value means that the text or number could not be brought to four places; it is refused
      // by name instead of being sent changed.
      if (!money)
        throw Exception("The value " + (v.IsText() ? v.AsString() : ShortestDoubleText(v.AsDouble())) +
                        " of the parameter " + p.name + " does not fit an exact decimal of 4 places");
      // 12.5 is 125000 as a scaled integer and goes out as "12.5000".
      const std::string text = ScaledDecimalText(*money, 4);
      out.kind = TOdbcValue::kDecimal;
      out.bytes = text;
      break;
    }
    case TFieldType::kSmallint:
    case TFieldType::kInteger:
    case TFieldType::kWord:
    case TFieldType::kLargeint:
    case TFieldType::kAutoInc:
      // Text for an integer parameter is passed on unparsed, so whether it is a number is not
      // checked here.
      if (v.IsText()) {
        out.kind = TOdbcValue::kText;
        out.bytes = v.AsString();
      } else {
        out.kind = TOdbcValue::kInteger;
        out.integer = v.AsInt64();
      }
      break;
    case TFieldType::kFloat: {
      // The decimal the client meant, as its shortest text: the server reads it as that
      // numeric (a double's longer text would compare unequal to a NUMERIC column's value).
      // A decimal text goes as it came, so that no digit passes through a double.
      out.kind = TOdbcValue::kFloat;
      out.real = v.IsText() ? VarToDouble(ToVariant(v.Raw())) : v.AsDouble();
      // Three outcomes: a decimal text is sent as it came, any other finite number as its shortest
      // text (0.1 as "0.1"), and an infinity or NaN, which has no decimal text, stays a float.
      if (v.IsText() && DecimalShapeOf(v.AsString())) {
        out.kind = TOdbcValue::kDecimal;
        out.bytes = v.AsString();
      } else if (std::isfinite(out.real)) {
        out.kind = TOdbcValue::kDecimal;
        out.bytes = ShortestDoubleText(out.real);
      }
      break;
    }
    case TFieldType::kDate:
    case TFieldType::kTime:
    case TFieldType::kDateTime:
      // The kind is taken from the declared type, while out.real keeps the whole date-time value,
      // so a date parameter may still carry a time part in it.
      out.kind = type == TFieldType::kDate   ? TOdbcValue::kDate
                 : type == TFieldType::kTime ? TOdbcValue::kTime
                                             : TOdbcValue::kStamp;
      out.real = VarToDateTime(ToVariant(v.Raw()));
      break;
    default:
      // Any other type: as the value comes.
      if (v.IsText()) {
        out.kind = TOdbcValue::kText;
        out.bytes = v.AsString();
      } else if (v.IsInterface()) {
        out.kind = TOdbcValue::kBinary;
        out.bytes = ReadStreamValue(v.AsInterface());
      } else if (v.Type() == var_code::kDate) {
        out.kind = TOdbcValue::kStamp;
        out.real = v.AsDouble();
      } else if (v.Type() == var_code::kCurrency) {
        // Calls itself with the currency type to share the exact decimal path. It cannot repeat,
        // since that type has its own case, and the parameter ends up typed as currency.
        return SetValue(index, FieldTypeCode(TFieldType::kCurrency), value);
      } else if (v.Type() == var_code::kDouble || v.Type() == var_code::kSingle) {
        // Unlike a parameter declared as float, a double arriving under another type stays a
        // double and is not turned into decimal text.
        out.kind = TOdbcValue::kFloat;
        out.real = v.AsDouble();
      } else {
        out.kind = TOdbcValue::kInteger;
        out.integer = v.AsInt64();
      }
      break;
  }
  p.type = type;
  p.value = std::move(out);
}

// The bytes are copied, so the caller may free its buffer afterwards. A length of zero or less
// gives an empty binary value, not NULL.
void TqelParams::SetBlob(int32_t index, const void* data, int32_t length) {
  TOdbcParam& p = Param(index);
  p.value = TOdbcValue{};
  p.value.kind = TOdbcValue::kBinary;
  p.value.bytes.assign(static_cast<const char*>(data), static_cast<size_t>(std::max(length, 0)));
  p.type = TFieldType::kBlob;
}

// The copy is a separate list with converted values: later changes to this statement's parameters
// do not reach it. The caller receives the reference.
void TqelParams::CloneParams(IqelParams** result) {
  auto list = std::make_unique<TParams>();
  for (const TOdbcParam& p : statement_->Params()) {
    TParam& copy = list->Add(p.name, p.type);
    copy.value = ToVariant(OdbcValueToVar(p.value, p.type, p.name).Raw());
  }
  *result = qel::TqelParams::Create(std::move(list)).Detach();
}

// Parameters are matched to the source's fields by name. One without a counterpart keeps the value
// it had, and source fields that no parameter names are ignored.
void TqelParams::AssignFrom(IqelBaseFields* source) {
  for (int32_t i = 0; i < GetCount(); ++i) {
    const TOdbcParam& p = Param(i);
    const int32_t at = source->IndexOf(p.name.c_str());
    if (at < 0) continue;
    VarData value;
    source->GetValue(at, value.Out());
    // The parameter's present type is passed back in, so the value is converted by it as if a
    // client had set it.
    SetValue(i, FieldTypeCode(p.type), value.In());
  }
}

}  // namespace odbc

// ---- the query ----

TqelODBCQuery::TqelODBCQuery(TqelODBCConnection& connection)
    : connection_(&connection), statement_(connection.Database()) {
  // Both objects work on statement_, a member of this query, so they must not be used once the
  // query is gone.
  fields_ = ComPtr<odbc::TqelFields>(new odbc::TqelFields(statement_));
  params_ = ComPtr<odbc::TqelParams>(new odbc::TqelParams(statement_));
  connection_->RegisterQuery(this);
}

TqelODBCQuery::~TqelODBCQuery() {
  // connection_ is null when the connection went first; then there is nothing left to unregister
  // from.
  if (connection_) connection_->UnregisterQuery(this);
  try {
    // Releasing the statement may fail, for instance on a lost link, and an exception must not
    // leave a destructor.
    statement_.UnPrepare();
  } catch (...) {
  }
}

HRESULT TqelODBCQuery::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IqelQuery) {
    *object = static_cast<IqelQuery*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// At zero references the query is first offered to the connection's cache. If kept, it waits there
// with a count of zero for the next PrepareQuery of its text; if not, or if the offer raises, it
// is deleted.
int32_t TqelODBCQuery::Release() {
  const int32_t left = --references_;
  if (left > 0) return left;
  bool cached = false;
  try {
    cached = connection_ && connection_->CacheQuery(this);
  } catch (...) {
  }
  if (!cached) delete this;
  return 0;
}

// Average prepare time over average execution time: one prepare of 5 ms and ten executions of 200
// ms in total give 5 / 20 = 0.25. Without a prepare or an execution there is nothing to judge and
// the answer is 0.
double TqelODBCQuery::PrepareToExecuteRatio() const {
  if (prepare_count_ == 0 || exec_count_ == 0) return 0.0;
  const double execute = static_cast<double>(exec_time_) / exec_count_;
  // Executions too quick to measure add up to zero; 1.0 avoids the division and rates the prepare
  // as worth keeping.
  if (execute == 0.0) return 1.0;
  return (static_cast<double>(prepare_time_) / prepare_count_) / execute;
}

// Closes the result but leaves the statement prepared, and clears what belonged to the last user.
// The timings stay, so the ratio covers all uses of the text. A statement that fails to close is
// not cached.
bool TqelODBCQuery::ResetForCache() {
  try {
    statement_.Close();
  } catch (...) {
    cacheable_ = false;
    return false;
  }
  // The hook captures the cursor object that wrapped this query; left in place, it would call into
  // that object after its end.
  BeforeExecute = nullptr;
  moved_ = false;
  rows_fetched_ = 0;
  reused_ = false;
  return true;
}

void TqelODBCQuery::GetParams(IqelParams** result) {
  *result = ComPtr<IqelParams>(params_.Get()).Detach();
}

void TqelODBCQuery::GetFields(IqelFields** result) {
  *result = ComPtr<IqelFields>(fields_.Get()).Detach();
}

// Moves forward only; a count of zero or less fetches nothing. The answer is the count asked for,
// not the rows found, so the caller has to ask Eof.
int32_t TqelODBCQuery::MoveBy(int32_t rows) {
  for (int32_t n = rows; n > 0; --n) statement_.Next();
  moved_ = true;
  rows_fetched_ += rows;
  return rows;
}

// Rows cannot be read backwards, so returning to the first one runs the statement again, and the
// rows may differ from before. A cursor that has not moved is spared this.
void TqelODBCQuery::First() {
  if (!moved_) return;
  Refresh();
  moved_ = false;
}

void TqelODBCQuery::SetBookmark(const char*) { throw Exception("not supported"); }

void TqelODBCQuery::Prepare() {
  if (statement_.Prepared()) {
    // A cached statement stands for a new query of its text: its Prepare begins the
    // driver transaction as a first prepare would.
    if (reused_ && connection_) {
      // Cleared first, so that a further Prepare of the same query does nothing.
      reused_ = false;
      RunBeforeExecute();
      if (!connection_->Database().InTransaction()) connection_->Database().StartTransaction();
    }
    return;
  }
  if (!connection_) throw ESQLerror("ODBC datasource not defined");
  // Runs before the driver is touched: where one result at a time is allowed, the other cursors
  // must have copied theirs by then.
  RunBeforeExecute();
  // A statement prepared this way runs inside a driver transaction, which the
  // connection's Commit or Rollback ends.
  if (!connection_->Database().InTransaction()) connection_->Database().StartTransaction();
  const auto start = std::chrono::steady_clock::now();
  statement_.Prepare();
  prepare_time_ += ElapsedMs(start);
  ++prepare_count_;
}

void TqelODBCQuery::Execute() {
  if (!connection_) throw ESQLerror("ODBC datasource not defined");
  // A prepared statement had its hook run by Prepare; one executed directly has it run here.
  if (!statement_.Prepared()) RunBeforeExecute();
  const auto start = std::chrono::steady_clock::now();
  try {
    statement_.Execute();
  } catch (const ESQLerror& e) {
    // A failed statement is not kept (a duplicate key is no fault of it). The server may have dropped its prepared statement
    // or refuse it since a table it reads changed: the cache goes with it.
    if (e.KeyViolation()) throw EKeyViolation(kKeyViolationMessage);
    // Reached by failures other than a key violation, which has already left with its own
    // exception and keeps the statement fit for the cache.
    cacheable_ = false;
    // In PostgreSQL 26000 reports an unknown prepared statement, and 0A000 comes when a kept
    // plan's result columns have changed. Other cached statements may be hit by the same cause, so
    // the whole cache is emptied.
    if (connection_ && (e.SqlState() == "0A000" || e.SqlState() == "26000"))
      connection_->ClearQueryCache();
    // The caller still gets the error; what is forgotten here serves the statements that follow.
    if (connection_ && IsSchemaChangeError(e)) ForgetSchema(*connection_);
    // HY008 is ODBC's own state for a cancelled operation and 57014 PostgreSQL's. Both become one
    // message for the user, with state and native code kept.
    if (e.SqlState() == "HY008" || e.SqlState() == "57014")
      throw ESQLerror(Ansi("A requisição foi cancelada"), e.SqlState(), e.NativeError());
    throw;
  }
  // Only successful runs are counted, so a statement that failed early does not lower the average
  // execution time.
  exec_time_ += ElapsedMs(start);
  ++exec_count_;
}

// Clearing the mark after a successful execution tells First that the cursor still stands on its
// first row.
void TqelODBCQuery::Open() {
  Execute();
  moved_ = false;
  rows_fetched_ = 0;
}

void TqelODBCQuery::ExecSQL() { Execute(); }

// The line break is added for the caller; the statement itself was given the text without it.
void TqelODBCQuery::GetSQL(IqelString** result) { PutQelString(sql_text_ + "\r\n", result); }

// A new text makes the query a new one: its timings start from zero, and the hash kept for the
// cache no longer holds.
void TqelODBCQuery::SetSQL(const char* sql) {
  reused_ = false;
  prepare_time_ = prepare_count_ = exec_time_ = exec_count_ = 0;
  sql_text_ = TextArg(sql);
  sql_text_hashed_ = false;
  statement_.SetSQL(sql_text_);
}

// Counts above the 32-bit range are reported as INT32_MAX instead of wrapping to a wrong or
// negative number.
int32_t TqelODBCQuery::RowsAffected() {
  const int64_t rows = statement_.RowsAffected();
  return rows > INT32_MAX ? INT32_MAX : static_cast<int32_t>(rows);
}

void TqelODBCQuery::Materialize(IqelData** result) {
  *result = TDataSetIndexer::Create(this, true).Detach();
}

// The hook comes before the close, so that a wrapping cursor drops its copy and the others save
// theirs before the statement runs again.
void TqelODBCQuery::Refresh() {
  RunBeforeExecute();
  statement_.Close();
  Open();
}

int32_t TqelODBCQuery::GetTransactionId() { return connection_ ? connection_->GetTransactionId() : 0; }

// ---- the copied cursor ----

// The fields of the copy, read through its cursor.
class TqelODBCQueryWithCursor::CopyFields final : public RefCounted, public IqelFields {
 public:
  // A plain pointer, not a counted one: the owner holds this object, and a reference back would
  // keep both alive for good.
  explicit CopyFields(TqelODBCQueryWithCursor& owner) : owner_(&owner) {}

  HRESULT QueryInterface(const TGUID& iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IqelBaseFields || iid == IID_IqelFields) {
      *object = static_cast<IqelFields*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  int32_t GetDataType(int32_t index) override { return Copy()->GetFieldType(index); }
  void GetValue(int32_t index, TqelVarData* result) override { Copy()->GetFieldValue(index, result); }
  void GetValueByName(const char* name, TqelVarData* result) override {
    Copy()->GetFieldValueByName(name, result);
  }
  void GetName(int32_t index, IqelString** result) override { Copy()->GetFieldName(index, result); }
  int32_t GetCount() override { return Copy()->GetFieldCount(); }
  // The copy is asked for the value itself, and an empty value counts as NULL too.
  bool IsNull(int32_t index) override {
    VarData value;
    Copy()->GetFieldValue(index, value.Out());
    return value.IsNull() || value.IsEmpty();
  }
  bool IsBlob(int32_t index) override { return IsBlobType(FieldTypeOfCode(GetDataType(index))); }
  int32_t IndexOf(const char* name) override { return Copy()->GetFieldIndex(name); }
  void GetBlobValue(int32_t index, TqelVarData* result) override { GetValue(index, result); }
  // A stream is read whole and any other value is turned into text, so a number gives its digits
  // here, where TqelFields::GetBlobBytes gives no bytes.
  int32_t GetBlobBytes(int32_t index, IqelString** result) override {
    VarData value;
    Copy()->GetFieldValue(index, value.Out());
    std::string bytes;
    if (value.IsInterface()) bytes = ReadStreamValue(value.AsInterface());
    else if (!value.IsNull() && !value.IsEmpty()) bytes = VarToText(ToVariant(value.Raw()));
    PutQelString(bytes, result);
    return static_cast<int32_t>(bytes.size());
  }
  // Nothing to bind: the copy is looked up at each call.
  void Rebind() override {}
  // The binary layout is not offered for a copied cursor; callers read such fields through
  // GetValue.
  void GetData(int32_t, void*, int32_t) override { throw Exception("Not supported"); }
  int32_t GetSize(int32_t index) override { return Copy()->GetFieldSize(index); }
  bool GetRequired(int32_t) override { return false; }

 private:
  // Asked for anew at each call, because First may replace the copy. It is null while no copy
  // exists, so these fields may be used only as long as there is one.
  IqelData* Copy() { return owner_->copy_.Get(); }
  TqelODBCQueryWithCursor* owner_;
};

TqelODBCQueryWithCursor::TqelODBCQueryWithCursor(TqelODBCConnection& connection,
                                                 ComPtr<TqelODBCQuery> query)
    : connection_(&connection), query_(std::move(query)) {
  fields_view_ = ComPtr<IqelFields>(new CopyFields(*this));
  // Ties the query to this object: before its statement runs, the old copy goes and the other
  // cursors are warned. The destructor has to cut this tie, as the query may outlive the cursor.
  query_->BeforeExecute = [this] { OwnStatementRuns(); };
  connection_->RegisterCursor(this);
}

TqelODBCQueryWithCursor::~TqelODBCQueryWithCursor() {
  // Leaving the connection's list comes first, so that no other statement asks this cursor for a
  // copy while it is being taken down.
  if (connection_) connection_->UnregisterCursor(this);
  query_->BeforeExecute = nullptr;
  copy_.Reset();
}

HRESULT TqelODBCQueryWithCursor::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IqelQuery) {
    *object = static_cast<IqelQuery*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

void TqelODBCQueryWithCursor::OwnStatementRuns() {
  // The rows of the earlier run are about to be replaced, so its copy must not answer for the new
  // result.
  copy_.Reset();
  if (connection_) connection_->BeforeStatement(this);
}

void TqelODBCQueryWithCursor::MakeCopy() {
  // Nothing to save when a copy exists already, the query is closed, or its rows are used up.
  if (copy_ || !query_->GetActive() || query_->Eof()) return;
  // Read before Materialize, which goes through the query's rows. It records that rows were passed
  // already: after two steps in ten rows the copy lacks the first two, and First must run the
  // statement again.
  copy_after_move_ = query_->Moved();
  platform::OutputDebugText("MATERIALIZE_CURSOR:" + query_->SqlText());
  ComPtr<IqelData> copy;
  query_->Materialize(copy.Receive());
  // Closing frees the connection for the statement that is waiting. It follows the copying, so if
  // that raises, the query stays open and copy_ stays empty.
  query_->Close();
  copy_ = copy;
}

// The answer changes once a copy is made: fields handed out earlier read the query itself, those
// handed out now read the copy.
void TqelODBCQueryWithCursor::GetFields(IqelFields** result) {
  if (!copy_) {
    query_->GetFields(result);
    return;
  }
  *result = ComPtr<IqelFields>(fields_view_.Get()).Detach();
}

int32_t TqelODBCQueryWithCursor::MoveBy(int32_t rows) {
  if (!copy_) return query_->MoveBy(rows);
  for (int32_t n = rows; n > 0; --n) copy_->Next();
  return rows;
}

void TqelODBCQueryWithCursor::First() {
  if (!copy_) {
    query_->First();
    return;
  }
  // The copy lacks rows passed before it was made, so it is dropped, the statement is run again
  // and copied from its first row. MakeCopy would do nothing if the old copy were still there. A
  // rerun without rows leaves no copy, and calls then go to the query.
  if (copy_after_move_) {
    copy_.Reset();
    query_->Refresh();
    MakeCopy();
    return;
  }
  copy_->First();
}

void TqelODBCQueryWithCursor::GetBookmark(IqelString** result) {
  if (!copy_) {
    query_->GetBookmark(result);
    return;
  }
  copy_->GetBookmark(result);
}

// Bookmarks can be set on a copy only; while the query is read directly, this call raises "not
// supported".
void TqelODBCQueryWithCursor::SetBookmark(const char* bookmark) {
  if (!copy_) {
    query_->SetBookmark(bookmark);
    return;
  }
  copy_->GotoBookmark(bookmark);
}

bool TqelODBCQueryWithCursor::Eof() { return copy_ ? copy_->GetEof() != 0 : query_->Eof(); }

// Either of the two may hold the result, so both are given up.
void TqelODBCQueryWithCursor::Close() {
  copy_.Reset();
  query_->Close();
}

void TqelODBCQueryWithCursor::Materialize(IqelData** result) {
  // An open query with rows left is copied first, which also frees the connection. A closed or
  // finished one yields no copy and is passed to its own Materialize. The caller shares this
  // cursor's copy, so moving in it moves the cursor as well.
  if (!copy_) MakeCopy();
  if (!copy_) {
    query_->Materialize(result);
    return;
  }
  *result = ComPtr<IqelData>(copy_.Get()).Detach();
}

}  // namespace qel
