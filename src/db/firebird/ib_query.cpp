// Statements, fields and parameters of the Firebird back end over TIBSQL.
#include "db/firebird/ib_query.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

#include "db/unaligned_load.h"
#include "db/dataset_indexer.h"
#include "db/db_errors.h"
#include "db/firebird/ib_connection.h"
#include "db/params.h"
#include "db/sql_statements.h"
#include "foundation/ansi.h"
#include "foundation/log_files.h"
#include "foundation/stream_adapters.h"
#include "recordset/variant_convert.h"
#include "stream/buffered_temp_stream.h"
#include "stream/ole_stream_adapter.h"

namespace qel {
namespace {

// The truth a text names: "T", "TRUE" and "1" (any case, blanks around ignored) are true,
// "F", "FALSE" and "0" false; anything else names none.
std::optional<bool> BooleanOfText(std::string_view text) {
  // isspace and toupper take an int and are undefined for negative char values, so bytes above 127
  // are cast to unsigned char first.
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "T" || upper == "TRUE" || upper == "1") return true;
  if (upper == "F" || upper == "FALSE" || upper == "0") return false;
  return std::nullopt;
}

// The day number (1 January of year 1 is day 1) of a date of the client library.
// Statement timings in microseconds: most prepares and runs take well under a millisecond.
int64_t MicroTicks() {
  // The steady clock does not jump when the system time is set, so the difference of two readings
  // is a true duration; a single reading means nothing by itself.
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int32_t DayNumber(ISC_DATE date) { return date + kIscDateDayNumberOffset; }

void PutOut(const VarData& value, TqelVarData* result) { value.CopyTo(result); }

// The whole content of a stream value, from its start: the recordsets' stream adapter or
// the component layer's stream.
std::string ReadOleStream(IUnknown* unknown) {
  // IStream is tried first and read by the shared helper; only an object without it is read
  // through IOleStream below. A null pointer, or an object with neither interface, raises the same
  // "Not a stream".
  if (!unknown) throw Exception("Not a stream");
  ComPtr<IStream> plain;
  if (unknown->QueryInterface(IID_IStream, reinterpret_cast<void**>(plain.Receive())) == S_OK &&
      plain)
    return IStreamToString(plain.Get());
  ComPtr<IOleStream> stream;
  if (unknown->QueryInterface(IID_IOleStream, reinterpret_cast<void**>(stream.Receive())) != S_OK ||
      !stream)
    throw Exception("Not a stream");
  // The stream may have been read before, so it is rewound; otherwise only the bytes after its
  // current position would be returned.
  uint64_t position = 0;
  if (stream->Seek(0, kStreamSeekSet, &position) != S_OK) throw Exception("Stream seek failed");
  std::string bytes;
  char buffer[65536];
  for (;;) {
    uint32_t got = 0;
    const HRESULT hr = stream->Read(buffer, sizeof buffer, &got);
    // S_FALSE is accepted because a stream may report a short read that way. Only a read of zero
    // bytes ends the loop: a stream of 100000 bytes may come as 65536, 34464 and then 0.
    if (hr != S_OK && hr != S_FALSE) throw Exception("Stream read failed");
    bytes.append(buffer, got);
    if (got == 0) break;
  }
  return bytes;
}

[[noreturn]] void RaiseNotFound(const char* name) {
  throw Exception("Field " + std::string(TextArg(name)) + " not found");
}

}  // namespace

// Maps a described column to the field type callers see. GetData chooses its output layout by the
// same type and scale limits, so a change here has to be matched there.
TFieldType IBFieldType(const TIBColumn& c) {
  switch (c.sql_type) {
    case kSqlVarying:
    case kSqlText: return TFieldType::kString;
    case kSqlDouble:
    case kSqlFloat: return TFieldType::kFloat;
    case kSqlLong:
      if (c.scale == 0) return TFieldType::kInteger;
      // The scale is the negated number of decimal digits: NUMERIC(9,2) has scale -2 and becomes
      // kBCD, while scale -6 has more than four decimals and becomes kFloat. The 64-bit integers
      // below follow the same limit; the 16-bit ones become kBCD at any nonzero scale.
      return c.scale >= -4 ? TFieldType::kBCD : TFieldType::kFloat;
    case kSqlShort: return c.scale == 0 ? TFieldType::kSmallint : TFieldType::kBCD;
    case kSqlTimestamp: return TFieldType::kDateTime;
    // Sub-type 1 is Firebird's text blob; every other sub-type counts as binary.
    case kSqlBlob: return c.sub_type == 1 ? TFieldType::kMemo : TFieldType::kBlob;
    case kSqlTypeTime: return TFieldType::kTime;
    case kSqlTypeDate: return TFieldType::kDate;
    case kSqlInt64:
      if (c.scale == 0) return TFieldType::kLargeint;
      return c.scale >= -4 ? TFieldType::kBCD : TFieldType::kFloat;
    case kDescribedBoolean: return TFieldType::kBoolean;
    default: return TFieldType::kUnknown;
  }
}

// ---- the common part ----

template <class Interface>
void TqelIBXSQLDA<Interface>::BuildNameMap(size_t count,
                                           const std::string& (*name_of)(TIBSQL&, size_t)) {
  // The count is refreshed on each call, even when the name map already exists and the method
  // returns on the next line.
  count_ = static_cast<int32_t>(count);
  if (!map_pending_) return;
  names_ = std::make_unique<THashList>(std::max<int32_t>(count_, 50));
  names_->SetCaseInsensitive(true);
  // Two result columns may carry the same name, so duplicates are kept instead of being rejected.
  names_->SetDuplicates(THashDuplicates::kKeep);
  // The index itself is stored in the pointer-sized value, so nothing is allocated per entry;
  // IndexOf casts it back. The value must never be dereferenced.
  for (size_t i = 0; i < count; ++i)
    names_->Add(name_of(*sql_, i), reinterpret_cast<void*>(static_cast<intptr_t>(i)));
  map_pending_ = false;
}

// Answers -1 both for an unknown name and before the map is built, so callers can probe for a name
// without an exception. The lookup ignores case, as set in BuildNameMap.
template <class Interface>
int32_t TqelIBXSQLDA<Interface>::IndexOf(const char* name) {
  if (!names_) return -1;
  void* value = nullptr;
  if (!names_->Find(TextArg(name), value)) return -1;
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(value));
}

template <class Interface>
int32_t TqelIBXSQLDA<Interface>::GetDataType(int32_t index) {
  CheckIndex(index);
  return static_cast<int32_t>(IBFieldType(ColumnAt(static_cast<size_t>(index))));
}

template <class Interface>
void TqelIBXSQLDA<Interface>::GetValue(int32_t index, TqelVarData* result) {
  CheckIndex(index);
  PutOut(FromVariant(ValueAt(static_cast<size_t>(index))), result);
}

// Unlike IndexOf, an unknown name raises here. RaiseNotFound does not return, so GetValue is never
// reached with -1.
template <class Interface>
void TqelIBXSQLDA<Interface>::GetValueByName(const char* name, TqelVarData* result) {
  const int32_t index = IndexOf(name);
  if (index < 0) RaiseNotFound(name);
  GetValue(index, result);
}

template <class Interface>
void TqelIBXSQLDA<Interface>::GetName(int32_t index, IqelString** result) {
  CheckIndex(index);
  PutQelString(NameAt(static_cast<size_t>(index)), result);
}

template <class Interface>
bool TqelIBXSQLDA<Interface>::IsNull(int32_t index) {
  CheckIndex(index);
  return NullAt(static_cast<size_t>(index));
}

// True for text and binary blobs alike, because only the SQL type is compared and not the
// sub-type.
template <class Interface>
bool TqelIBXSQLDA<Interface>::IsBlob(int32_t index) {
  CheckIndex(index);
  return ColumnAt(static_cast<size_t>(index)).sql_type == kSqlBlob;
}

// The member templates are defined in this source file, so these two instantiations provide the
// code that other translation units link to. A further interface would need its own line here.
template class TqelIBXSQLDA<IqelFields>;
template class TqelIBXSQLDA<IqelParams>;

// ---- result fields ----

HRESULT TqelIBXFields::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IqelBaseFields || iid == IID_IqelFields) {
    *object = static_cast<IqelFields*>(this);
    // By the COM rule the caller receives a counted reference and has to release it.
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// Called after a prepare, an execution and a move, so the field count follows the statement. The
// map of names is built only while map_pending_ is set, which keeps the call cheap for every
// fetched row.
void TqelIBXFields::Rebind() {
  BuildNameMap(sql_->FieldCount(),
                [](TIBSQL& sql, size_t i) -> const std::string& { return sql.Field(i).name; });
}

// The bounds check for the field accessors below; some call it only for that check and ignore the
// column it returns.
const TIBColumn& TqelIBXFields::Column(int32_t index) {
  if (index < 0 || index >= count_)
    throw Exception("Field index out of range: " + std::to_string(index));
  return sql_->Field(static_cast<size_t>(index));
}


int32_t TqelIBXFields::GetBlobBytes(int32_t index, IqelString** result) {
  Column(index);
  const std::string bytes = sql_->ReadBlob(static_cast<size_t>(index));
  PutQelString(bytes, result);
  return static_cast<int32_t>(bytes.size());
}

// Blobs of 1 to 254 bytes come back as text; 255 bytes or more come back as a stream. An empty
// result also takes the stream path and yields an empty stream, so callers must handle both forms.
void TqelIBXFields::GetBlobValue(int32_t index, TqelVarData* result) {
  Column(index);
  std::string bytes = sql_->ReadBlob(static_cast<size_t>(index));
  if (!bytes.empty() && bytes.size() < 255) {
    PutOut(VarData(bytes), result);
    return;
  }
  // Long blobs leave as a stream that moves to a temporary file past its buffer.
  auto stream = std::make_unique<TqelBufferedTempStream>(8192);
  if (!bytes.empty()) {
    stream->Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    // Writing leaves the position at the end; without the rewind the receiver would start reading
    // after the last byte.
    stream->Seek(0, SeekOrigin::kBeginning);
  }
  ComPtr<TqelStreamAdapter> adapter(new TqelStreamAdapter(std::move(stream)));
  PutOut(VarData::Interface(static_cast<IOleStream*>(adapter.Get())), result);
}

// Writes the raw value into the caller's buffer in a layout that depends on the column: text as
// bytes, floats as 8-byte doubles, dates and times as 4-byte integers, a timestamp as a double.
// The caller must know the type and offer enough room, or an exception is raised.
void TqelIBXFields::GetData(int32_t index, void* buffer, int32_t buffer_size) {
  const TIBColumn& c = Column(index);
  auto* out = static_cast<unsigned char*>(buffer);
  const size_t i = static_cast<size_t>(index);
  // The size is checked before the copy, so a value that does not fit raises without being written
  // in part.
  auto put = [&](const void* bytes, size_t n) {
    if (static_cast<int64_t>(n) > buffer_size)
      throw Exception("Buffer too small for field " + c.name);
    std::memcpy(out, bytes, n);
  };
  // A NULL writes a single zero byte and leaves the rest of the buffer as it was. That cannot be
  // told from an empty text by the buffer alone, so callers need IsNull as well.
  if (sql_->FieldIsNull(i)) {
    if (buffer_size < 1) throw Exception("Buffer too small for field " + c.name);
    out[0] = 0;
    return;
  }
  const unsigned char* p = sql_->FieldData(i);
  switch (c.sql_type) {
    case kSqlText:
    case kSqlVarying: {
      const bool varying = c.sql_type == kSqlVarying;
      // A varying text starts with a two-byte length followed by its bytes; a fixed text has no
      // prefix and always fills the column's length.
      const size_t n = varying ? Load<uint16_t>(p) : c.length;
      put(varying ? p + 2 : p, n);
      // The terminating zero is added only when the text is shorter than the column. For a column
      // of 10 bytes, a text of 4 needs a buffer of 5, while a text of 10 needs exactly 10 and gets
      // no terminator.
      if (n < c.length) {
        const unsigned char zero = 0;
        if (static_cast<int64_t>(n) + 1 > buffer_size)
          throw Exception("Buffer too small for field " + c.name);
        out[n] = zero;
      }
      return;
    }
    case kSqlDouble: {
      const double v = Load<double>(p);
      put(&v, 8);
      return;
    }
    case kSqlFloat: {
      // Widened to a double, so both floating-point types fill 8 bytes, in line with the one
      // kFloat type reported for them.
      const double v = Load<float>(p);
      put(&v, 8);
      return;
    }
    case kSqlShort: {
      const int16_t v = Load<int16_t>(p);
      if (c.scale == 0) {
        put(&v, 2);
      } else {
        // A scaled value leaves as the 8-byte currency integer, not in the column's own 2 bytes.
        const int64_t money = sql_->FieldAsCurrency(i);
        put(&money, 8);
      }
      return;
    }
    case kSqlLong: {
      const int32_t v = Load<int32_t>(p);
      if (c.scale == 0) {
        put(&v, 4);
      } else if (c.scale >= -4) {
        const int64_t money = sql_->FieldAsCurrency(i);
        put(&money, 8);
      } else {
        // With more than four decimals the value goes out as a double, matching the kFloat that
        // IBFieldType reports for such columns.
        const double d = sql_->FieldAsDouble(i);
        put(&d, 8);
      }
      return;
    }
    case kSqlInt64: {
      const int64_t v = Load<int64_t>(p);
      if (c.scale == 0) {
        put(&v, 8);
      } else if (c.scale >= -4) {
        const int64_t money = sql_->FieldAsCurrency(i);
        put(&money, 8);
      } else {
        const double d = sql_->FieldAsDouble(i);
        put(&d, 8);
      }
      return;
    }
    case kSqlTimestamp: {
      // The result is milliseconds counted in whole days plus the time of day. Firebird counts
      // time in ten-thousandths of a second, hence the division by 10: day number 2 at 00:00:01
      // gives 172800000 + 10000 / 10 = 172801000.
      const double ms = double(DayNumber(Load<ISC_DATE>(p))) * 86400000.0 +
                        double(Load<ISC_TIME>(p + 4) / 10);
      put(&ms, 8);
      return;
    }
    case kSqlTypeDate: {
      const int32_t day = DayNumber(Load<ISC_DATE>(p));
      put(&day, 4);
      return;
    }
    case kSqlTypeTime: {
      // Milliseconds since midnight: 07:05:09 is stored as 255090000 units and comes out as
      // 25509000.
      const int32_t ms = static_cast<int32_t>(Load<ISC_TIME>(p) / 10);
      put(&ms, 4);
      return;
    }
    case kDescribedBoolean: {
      // Any nonzero byte becomes 1, so callers see just 0 or 1.
      const uint8_t v = *p ? 1 : 0;
      put(&v, 1);
      return;
    }
    // Blob columns that are not NULL end here too; they are read with GetBlobValue or
    // GetBlobBytes.
    default: throw Exception("Data type not supported @ TqelIBXSQLDA.GetData");
  }
}

int32_t TqelIBXFields::GetSize(int32_t index) {
  return static_cast<int32_t>(Column(index).length);
}

bool TqelIBXFields::GetRequired(int32_t index) { return !Column(index).nullable; }

// ---- parameters ----

HRESULT TqelIBXParams::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IqelBaseFields || iid == IID_IqelParams) {
    *object = static_cast<IqelParams*>(this);
    AddRef();
    return S_OK;
  }
  if (iid == IID_IqelFields) {
    // The parameters read as fields too (their described types and values).
    *object = static_cast<IqelParams*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

void TqelIBXParams::Rebind() {
  // The count and names below are read from the prepared statement, so preparing has to come
  // first.
  sql_->Prepare();
  BuildNameMap(sql_->ParamCount(),
               [](TIBSQL& sql, size_t i) -> const std::string& { return sql.ParamName(i); });
}

void TqelIBXParams::CheckIndex(int32_t index) {
  if (index < 0 || index >= count_)
    throw Exception("Parameter index out of range: " + std::to_string(index));
}

void TqelIBXParams::GetBlobValue(int32_t index, TqelVarData* result) { GetValue(index, result); }

int32_t TqelIBXParams::GetBlobBytes(int32_t index, IqelString** result) {
  CheckIndex(index);
  PutQelString("", result);
  return 0;
}

// The order of the tests decides: a missing or null value becomes NULL whatever the type code
// says, a Boolean value overrides the type code, and a native BOOLEAN parameter is handled before
// the currency, date and blob codes. Moving a branch changes which conversion wins.
void TqelIBXParams::SetValue(int32_t index, int32_t type_code, const TqelVarData* value) {
  CheckIndex(index);
  const size_t i = static_cast<size_t>(index);
  const VarData v(value ? *value : TqelVarData{});
  const bool native_boolean = sql_->ParamColumn(i).sql_type == kDescribedBoolean;
  const TFieldType type = FieldTypeOfCode(type_code);
  if (v.IsEmpty() || v.IsNull()) {
    sql_->SetParamNull(i);
  } else if (v.Type() == var_code::kBoolean) {
    if (native_boolean) sql_->SetParamBoolean(i, v.AsBool());
    else sql_->SetParamString(i, v.AsBool() ? "T" : "F");
  } else if (type == TFieldType::kBoolean) {
    // When the caller declares the value Boolean, a text that names no truth counts as false:
    // "yes" is stored as false, or as "F" if the parameter is not a native BOOLEAN.
    const bool yes = BooleanOfText(VarToText(ToVariant(v.Raw()))).value_or(false);
    if (native_boolean) sql_->SetParamBoolean(i, yes);
    else sql_->SetParamString(i, yes ? "T" : "F");
  } else if (native_boolean && (v.IsText() || v.IsInterface())) {
    // A Boolean reaches a script as the text "T" or "F" (a long text parameter as a
    // stream); a BOOLEAN parameter takes the truth it names, as the server itself reads
    // only "TRUE"/"FALSE". Any other text goes as it is, for the server to judge.
    std::string text = v.IsText() ? v.AsString() : ReadOleStream(v.AsInterface());
    if (const std::optional<bool> truth = BooleanOfText(text)) sql_->SetParamBoolean(i, *truth);
    else sql_->SetParamString(i, std::move(text));
  } else if (type == TFieldType::kCurrency) {
    // A text is handed on as text, so its digits do not pass through a double here.
    if (v.IsText()) sql_->SetParamCurrency(i, std::string_view(v.AsString()));
    else sql_->SetParamCurrency(i, v.AsDouble());
  } else if (type == TFieldType::kDate || type == TFieldType::kTime ||
             type == TFieldType::kDateTime) {
    // A text is read as the parameter list reads it ("2024-03-09 07:05:09"); one that names
    // no date raises instead of becoming day 0.
    const double when = VarToDateTime(ToVariant(v.Raw()));
    if (type == TFieldType::kDate) sql_->SetParamDate(i, when);
    else if (type == TFieldType::kTime) sql_->SetParamTime(i, when);
    else sql_->SetParamTimestamp(i, when);
  } else if (type == TFieldType::kBlob || type == TFieldType::kMemo) {
    // Failures, including those of reading the stream, are raised again with the parameter's name
    // in the message; the class name of the first exception is kept.
    try {
      if (v.IsText()) sql_->SetParamString(i, v.AsString());
      else if (v.IsInterface()) sql_->SetParamString(i, ReadOleStream(v.AsInterface()));
      else throw Exception("Invalid value");
    } catch (const Exception& e) {
      throw Exception("Invalid value for MEMO/BLOB parameter " + sql_->ParamName(i),
                      e.ClassName());
    }
  } else {
    sql_->SetParamVariant(i, ToVariant(v.Raw()));
  }
}

// A negative length counts as zero. The bytes are written as a blob first, since the parameter is
// bound to the blob's id and not to its content.
void TqelIBXParams::SetBlob(int32_t index, const void* data, int32_t length) {
  CheckIndex(index);
  const std::string bytes(static_cast<const char*>(data), static_cast<size_t>(std::max(length, 0)));
  sql_->SetParamBlobId(static_cast<size_t>(index), sql_->WriteBlob(bytes));
}

void TqelIBXParams::CloneParams(IqelParams** result) {
  *result = TqelParams::Create(std::make_unique<TParams>()).Detach();
}

// Parameters are matched by name, not by position, and those the source lacks keep their present
// value. The source's data type is passed along so that SetValue picks the matching conversion.
void TqelIBXParams::AssignFrom(IqelBaseFields* source) {
  for (int32_t i = 0; i < count_; ++i) {
    const int32_t at = source->IndexOf(sql_->ParamName(static_cast<size_t>(i)).c_str());
    if (at < 0) continue;
    VarData value;
    source->GetValue(at, value.Out());
    SetValue(i, source->GetDataType(at), value.In());
  }
}

// ---- the statement ----

TqelIBQuery::TqelIBQuery(TqelIBConnection& connection, TIBTransaction* transaction)
    : connection_(&connection),
      sql_(connection.Database(), transaction),
      on_default_(transaction == &connection.DefaultTransaction()) {}

// A statement created on the default transaction is moved to whichever one the connection offers
// for reading. One created on another transaction stays there, and the default transaction is
// started if needed.
void TqelIBQuery::BindForReading() {
  if (on_default_) {
    sql_.SetTransaction(&connection_->TransactionForReading());
  } else {
    connection_->StartDefaultTransactionIfNeeded();
  }
}

void TqelIBQuery::BindForWriting() {
  connection_->StartDefaultTransactionIfNeeded();
  if (on_default_) sql_.SetTransaction(&connection_->DefaultTransaction());
}

// The query is taken out of both the connection's cache and its list of queries, so that neither
// keeps a pointer to a destroyed object.
TqelIBQuery::~TqelIBQuery() {
  if (connection_) {
    connection_->UncacheQuery(this);
    connection_->ForgetQuery(this);
  }
}

HRESULT TqelIBQuery::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IqelQuery) {
    *object = static_cast<IqelQuery*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// When the last reference goes, the connection decides whether the object is cached or deleted. It
// may no longer exist after that call, so no member is touched and a literal 0 is returned.
int32_t TqelIBQuery::Release() {
  const int32_t left = --references_;
  if (left > 0) return left;
  if (connection_) connection_->ReleaseQuery(this);  // caches or deletes
  else delete this;
  return 0;
}

// A statement taken from the cache may have lost its handle to the sweeper meanwhile (its
// parameters and fields went with it): it is prepared again before either is handed out.
void TqelIBQuery::GetParams(IqelParams** result) {
  if (!params_ || !sql_.Prepared()) Prepare();
  *result = ComPtr<IqelParams>(params_.Get()).Detach();
}

void TqelIBQuery::GetFields(IqelFields** result) {
  if (!fields_ || !sql_.Prepared()) Prepare();
  *result = ComPtr<IqelFields>(fields_.Get()).Detach();
}

// Moves forward only: a count of zero or less fetches nothing. Setting rows_fetched_ tells First
// that the cursor has to be reopened.
int32_t TqelIBQuery::MoveBy(int32_t rows) {
  for (int32_t n = rows; n > 0; --n) {
    sql_.Next();
    ++rows_moved_;
  }
  if (fields_) fields_->Rebind();
  rows_fetched_ = true;
  return 0;
}

// The cursor cannot go back, so returning to the start means closing and executing the statement
// again. Directly after Open nothing was fetched, and that second execution is spared.
void TqelIBQuery::First() {
  if (rows_fetched_) {
    Close();
    Open();
  }
  rows_fetched_ = false;
  rows_moved_ = 0;
}

void TqelIBQuery::SetBookmark(const char*) { throw Exception("not supported"); }

void TqelIBQuery::SetUniDirectional(bool uni_directional) {
  if (!uni_directional) throw Exception("Bi directional dataset not supported (TqelIBQuery)");
}

// Does nothing if the statement is prepared and both wrappers exist. Otherwise a transaction is
// bound first if there is no handle, and the parameter and field objects are made anew, so values
// set on the old ones have to be set again.
void TqelIBQuery::Prepare() {
  if (sql_.Prepared() && params_ && fields_) return;
  if (!connection_) throw Exception("Database not assigned");
  if (!sql_.Prepared()) BindForReading();
  sql_.Close();
  sql_.ParamCheck = true;
  const int64_t start = MicroTicks();
  sql_.Prepare();
  // Reached only if preparing succeeded, so a failed attempt counts neither in the time nor in the
  // number that QueryPrepareRatio uses.
  prepare_us_ += MicroTicks() - start;
  ++prepare_count_;
  // Anything but a plain select (and the blobs its parameters write) belongs to the default
  // transaction from the start.
  if (on_default_ && sql_.StatementType() != isc_info_sql_stmt_select) BindForWriting();
  params_ = ComPtr<TqelIBXParams>(new TqelIBXParams(sql_));
  params_->Rebind();
  fields_ = ComPtr<TqelIBXFields>(new TqelIBXFields(sql_));
  fields_->Rebind();
}

void TqelIBQuery::Open() {
  if (!connection_) throw Exception("Database not assigned");
  // This must precede the choice of transaction below, which depends on the statement type that
  // preparing reveals.
  Prepare();
  // Only a plain select may run before the default transaction is started.
  const bool plain_select = sql_.StatementType() == isc_info_sql_stmt_select;
  if (plain_select && !connection_->DefaultTransactionStarted()) {
    BindForReading();
  } else {
    BindForWriting();
  }
  const int64_t start = MicroTicks();
  try {
    try {
      sql_.ExecQuery();
    } catch (const EIBInterBaseError& e) {
      // A selectable procedure that writes: again in the default transaction.
      if (e.IBErrorCode() != kIscReadOnlyTransaction || !on_default_ ||
          connection_->DefaultTransactionStarted())
        throw;
      BindForWriting();
      sql_.ExecQuery();
    }
  } catch (const EIBInterBaseError& e) {
    // The error codes and SQL state are kept and only the message is replaced, so callers can
    // still recognize a cancellation by its code.
    if (e.IBErrorCode() == kIscCancelled)
      throw EIBInterBaseError(Ansi("A requisição foi cancelada"), e.IBErrorCode(), e.SQLCode(), "EIBInterBaseError",
                              false, e.SqlState());
    throw;
  }
  fields_->Rebind();
  exec_us_ += MicroTicks() - start;
  ++exec_count_;
  // The cursor now stands at the start, so a following First need not execute again.
  rows_fetched_ = false;
}

void TqelIBQuery::SetSQL(const char* sql) {
  Close();
  // The timings restart with the new text, or the ratio would mix two different statements.
  prepare_us_ = prepare_count_ = exec_us_ = exec_count_ = 0;
  text_ = TextArg(sql);
  sql_.SetSQL(text_);
  // With both wrappers dropped, Prepare cannot take its early return and builds them for the new
  // text. Since it runs at once, an error in the SQL surfaces here and not at the first execution.
  params_ = nullptr;
  fields_ = nullptr;
  Prepare();
}

void TqelIBQuery::ExecSQL() {
  if (!connection_) throw Exception("Database not assigned");
  // Bound before preparing: Prepare chooses the reading transaction only for an unprepared
  // statement, and moves anything but a plain select back to the default one.
  BindForWriting();
  Prepare();
  const int64_t start = MicroTicks();
  try {
    sql_.ExecQuery();
    // DDL on temporary objects is left out, so only lasting changes to the schema are reported to
    // the connection.
    if (sql_.StatementType() == isc_info_sql_stmt_ddl &&
        !IsTemporaryObjectDdl(text_))
      connection_->NoteSchemaChange();
  } catch (const EIBInterBaseError& e) {
    // A duplicate key becomes its own exception type, so callers can tell it from other database
    // errors. Both the engine code and SQLCODE -803 have to agree.
    if ((e.IBErrorCode() == kIscNoDup || e.IBErrorCode() == kIscUniqueKeyViolation) &&
        e.SQLCode() == -803)
      throw EKeyViolation(kKeyViolationMessage);
    if (e.IBErrorCode() == kIscCancelled)
      throw EIBInterBaseError(Ansi("A requisição foi cancelada"), e.IBErrorCode(), e.SQLCode(), "EIBInterBaseError",
                              false, e.SqlState());
    throw EIBInterBaseError("IBEC:" + std::to_string(e.IBErrorCode()) +
                                " SQLC:" + std::to_string(e.SQLCode()) + " " + e.Message(),
                            e.IBErrorCode(), e.SQLCode(), "EIBInterBaseError", false, e.SqlState());
  }
  exec_us_ += MicroTicks() - start;
  ++exec_count_;
}

int32_t TqelIBQuery::RowsAffected() {
  const int64_t rows = sql_.RowsAffected();
  // Larger counts are capped at INT32_MAX instead of wrapping to a negative number.
  return rows > INT32_MAX ? INT32_MAX : static_cast<int32_t>(rows);
}

void TqelIBQuery::Materialize(IqelData** result) {
  *result = TDataSetIndexer::Create(this, true).Detach();
}

void TqelIBQuery::Refresh() {
  Close();
  Open();
}

int32_t TqelIBQuery::GetTransactionId() {
  return connection_ ? connection_->GetTransactionId() : 0;
}

// The average prepare time divided by the average run time: 3 prepares in 600 µs and 4 runs in
// 1600 µs give 200 / 400 = 0.5. It is 0 as long as nothing was prepared or run.
double TqelIBQuery::QueryPrepareRatio() const {
  if (exec_count_ == 0 || prepare_count_ == 0) return 0;
  const double a = double(prepare_us_) / double(prepare_count_);
  const double b = double(exec_us_) / double(exec_count_);
  // Runs too short for the microsecond clock would lead to a division by zero; the ratio is then 1
  // if preparing took measurable time, else 0.
  if (b == 0) return prepare_us_ > 0 ? 1 : 0;
  return a / b;
}

}  // namespace qel
