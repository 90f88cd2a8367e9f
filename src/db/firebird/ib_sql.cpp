// Statements over the client library's statement, result-set and blob interfaces.
#include "db/firebird/ib_sql.h"

#include <ibase.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include "foundation/exact_decimal.h"
#include "db/unaligned_load.h"
#include "db/ascii_names.h"

namespace qel {
namespace {

// Indexed by exponent, 0 to 18. The largest power of ten an int64_t holds is 10^18, so the helpers
// below clamp their exponent to 18 to stay inside the table.
const int64_t kPowers[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000,
                           1000000000, 10000000000LL, 100000000000LL, 1000000000000LL,
                           10000000000000LL, 100000000000000LL, 1000000000000000LL,
                           10000000000000000LL, 100000000000000000LL, 1000000000000000000LL};

// A negative scale counts decimal places: 12345 at scale -2 is 12345 / 100 = 123.45. Dividing by a
// power that a double holds exactly avoids the error a factor such as 0.01 would bring in.
double ScaledToDouble(int64_t value, int32_t scale) {
  if (scale >= 0) return double(value) * double(kPowers[std::min(scale, 18)]);
  return double(value) / double(kPowers[std::min(-scale, 18)]);
}

// A whole number held in a scaled column, rounded half away from zero.
int64_t ScaledToInt64(int64_t value, int32_t scale) {
  if (scale >= 0) return value * kPowers[std::min(scale, 18)];
  const int64_t p = kPowers[std::min(-scale, 18)];
  const int64_t q = value / p, r = value % p;
  // At scale -2, 12345 gives q = 123 and r = 45, and 90 < 100 leaves 123; 12350 gives r = 50 and
  // becomes 124. Division truncates toward zero, so -250 gives q = -2 and r = -50 and steps
  // outward to -3.
  if (2 * std::abs(r) >= p) return q + (value < 0 ? -1 : 1);
  return q;
}

// The exact decimal text of a scaled integer.
std::string ScaledToText(int64_t value, int32_t scale) {
  if (scale >= 0) return std::to_string(value) + std::string(static_cast<size_t>(scale), '0');
  return ScaledDecimalText(value, -scale);
}

// Reads the stored integer at its column's width without applying the scale. The default branch
// reads eight bytes, so the column must be one of the three integer types.
int64_t ScaledRaw(const TIBColumn& col, const unsigned char* p) {
  switch (col.sql_type) {
    case kSqlShort: return Load<int16_t>(p);
    case kSqlLong: return Load<int32_t>(p);
    default: return Load<int64_t>(p);
  }
}

// Copies bytes instead of writing through a cast pointer, so a slot may lie at any offset of the
// message, whatever alignment T wants.
template <typename T>
void Store(unsigned char* p, T value) {
  std::memcpy(p, &value, sizeof value);
}

}  // namespace

// transaction_ starts as null so that SetTransaction sees a change and enters the statement in the
// transaction's list; a null argument leaves it in none.
TIBSQL::TIBSQL(TIBDatabase& database, TIBTransaction* transaction)
    : database_(&database), transaction_(nullptr) {
  database_->RegisterStatement(this);
  SetTransaction(transaction);
}

// A destructor must not let an exception out, so a failed free is swallowed and both lists still
// drop their pointer to this object.
TIBSQL::~TIBSQL() {
  try {
    FreeHandle();
  } catch (...) {
  }
  if (transaction_) transaction_->RemoveStatement(this);
  if (database_) database_->UnregisterStatement(this);
}

TIBDatabase& TIBSQL::Database() const {
  if (!database_) throw Exception("Database not assigned");
  return *database_;
}

// Frees the handle while the database is still assigned, then lets go of both owners. It does not
// unregister itself; with database_ null the destructor skips that call too, and later use ends in
// the exceptions of Database() or Prepare.
void TIBSQL::Orphan() {
  try {
    FreeHandle();
  } catch (...) {
  }
  SetTransaction(nullptr);
  database_ = nullptr;
}

// The cursor runs in the old transaction and must be closed before the switch, but the prepared
// statement is kept, so changing transactions costs no new prepare. Passing the current
// transaction returns early and leaves an open cursor alone.
void TIBSQL::SetTransaction(TIBTransaction* transaction) {
  if (transaction == transaction_) return;
  Close();
  if (transaction_) transaction_->RemoveStatement(this);
  transaction_ = transaction;
  if (transaction_) transaction_->AddStatement(this);
}

// Drops the prepared handle together with the described columns and every parameter value set so
// far. The new text is parsed and sent to the server at the next Prepare, so an error in it shows
// up there and not here.
void TIBSQL::SetSQL(const std::string& sql) {
  FreeHandle();
  sql_ = sql;
}

// Decides in ExecQuery between opening a cursor and a plain execute. Before Prepare the type is 0
// and the answer is false.
bool TIBSQL::IsSelect() const {
  return statement_type_ == isc_info_sql_stmt_select ||
         statement_type_ == isc_info_sql_stmt_select_for_upd;
}

void TIBSQL::RaiseFailure(FbStatus& status) {
  if (database_) database_->RaiseFailure(status);
  status.Raise();
}

// Does nothing when a handle exists, so callers may repeat it freely. Otherwise it needs an open
// database and an active transaction, even if the statement is only to be described. With
// ParamCheck off the text goes to the server unchanged, which lets through DDL whose colons are
// not parameters.
void TIBSQL::Prepare() {
  if (statement_) return;
  if (!database_ || !database_->Connected()) throw Exception("Database not open");
  if (!transaction_ || !transaction_->InTransaction())
    throw Exception("Transaction not active");
  if (ParamCheck) {
    parsed_ = ParseNamedParams(sql_);
  } else {
    parsed_ = TNamedParamsSQL{sql_, {}, {}};
  }
  FbStatus& status = status_;
  status.Clear();
  Firebird::IStatement* statement;
  {
    TIBCallScope call(Database());
    statement = database_->Attachment()->prepare(
        &status, transaction_->Handle(), parsed_.text.size(), parsed_.text.c_str(), 3,
        Firebird::IStatement::PREPARE_PREFETCH_METADATA);
  }
  if (status.Failed()) RaiseFailure(status);
  // Stored only after success, because a non-null statement_ means prepared to the rest of the
  // class. If Describe then fails, the handle is freed again so that no half-described statement
  // passes for a ready one.
  statement_ = statement;
  try {
    Describe();
  } catch (...) {
    FreeHandle();
    throw;
  }
}

void TIBSQL::Describe() {
  FbStatus& status = status_;
  statement_type_ = statement_->getType(&status);
  status.Check();
  auto read_columns = [&status](Firebird::IMessageMetadata* meta, std::vector<TIBColumn>& out) {
    const unsigned count = meta->getCount(&status);
    status.Check();
    out.resize(count);
    for (unsigned k = 0; k < count; ++k) {
      TIBColumn& col = out[k];
      col.name = meta->getAlias(&status, k);
      col.field = meta->getField(&status, k);
      col.relation = meta->getRelation(&status, k);
      // The lowest bit of a Firebird type code only says that the column may be null. It is masked
      // off so that the switches can compare plain types; nullable holds that fact separately.
      col.sql_type = meta->getType(&status, k) & ~1u;
      // Booleans carry a code of their own inside this class. BuildInputMessage must turn it back
      // into kSqlBoolean before the type goes to the server.
      if (col.sql_type == kSqlBoolean) col.sql_type = kDescribedBoolean;
      col.sub_type = meta->getSubType(&status, k);
      col.scale = meta->getScale(&status, k);
      col.length = meta->getLength(&status, k);
      col.charset = meta->getCharSet(&status, k);
      col.nullable = meta->isNullable(&status, k);
      col.offset = meta->getOffset(&status, k);
      col.null_offset = meta->getNullOffset(&status, k);
      status.Check();
    }
  };
  // The output metadata is kept until FreeHandle because openCursor and execute need it to lay out
  // row_, whose columns are read at the offsets stored here. The input metadata is released at
  // once, since BuildInputMessage builds its own to match the values.
  out_meta_ = statement_->getOutputMetadata(&status);
  status.Check();
  read_columns(out_meta_, fields_);
  row_.assign(out_meta_->getMessageLength(&status), 0);
  status.Check();

  Firebird::IMessageMetadata* in_meta = statement_->getInputMetadata(&status);
  status.Check();
  std::vector<TIBColumn> slots;
  read_columns(in_meta, slots);
  in_meta->release();
  // A mismatch between the names parsed and the slots the server reports makes the parsed
  // positions useless, so each slot becomes its own parameter: PARAM_0, PARAM_1 and so on. After
  // this block positions and slots have equal length, which the loop below relies on.
  if (!ParamCheck || parsed_.positions.size() != slots.size()) {
    // Parameters the server found but the text does not name are positional.
    parsed_.names.clear();
    parsed_.positions.clear();
    for (size_t k = 0; k < slots.size(); ++k) {
      parsed_.names.push_back("PARAM_" + std::to_string(k));
      parsed_.positions.push_back(static_cast<int32_t>(k));
    }
  }
  params_.assign(parsed_.names.size(), Param{});
  for (size_t k = 0; k < params_.size(); ++k) params_[k].name = parsed_.names[k];
  // A name used more than once has several slots but one Param. Going backwards lets the first use
  // win: with positions {0, 1, 0}, slot 2 describes parameter 0 first and slot 0 then overwrites
  // it.
  for (size_t p = parsed_.positions.size(); p-- > 0;)
    params_[parsed_.positions[p]].described = slots[p];
  in_slots_.clear();
}

void TIBSQL::RequirePrepared() {
  if (!statement_) Prepare();
}

void TIBSQL::ReleaseInputMetadata() {
  if (in_meta_) in_meta_->release();
  in_meta_ = nullptr;
  in_slots_.clear();
}

// Takes the statement back to unprepared; sql_ stays, so a later Prepare can build it again. The
// cursor has to go before the statement it came from. A successful free also releases the
// interface, so release is called only when free fails.
void TIBSQL::FreeHandle() {
  Close();
  ReleaseInputMetadata();
  if (out_meta_) out_meta_->release();
  out_meta_ = nullptr;
  if (statement_) {
    FbStatus status;
    statement_->free(&status);
    if (status.Failed()) statement_->release();
    statement_ = nullptr;
  }
  fields_.clear();
  params_.clear();
  row_.clear();
  statement_type_ = 0;
}

// Ends the result set but keeps the handle, the descriptions and the parameter values, so the
// statement can run again. As with free, a successful close releases the cursor and only a failed
// one needs release. Calling it with nothing open is harmless.
void TIBSQL::Close() {
  if (cursor_) {
    // The statement's own status: a fresh one is taken from the client library's master
    // under its global lock.
    FbStatus& status = status_;
    status.Clear();
    cursor_->close(&status);
    if (status.Failed()) cursor_->release();
    cursor_ = nullptr;
  }
  open_ = false;
  eof_ = true;
  single_row_ = false;
}

// Works in three passes: choose a wire type for each slot from the value it holds, rebuild the
// message metadata if those types changed, then write the values. Slots follow the order of the
// markers in the text, so a parameter named twice is written twice.
void TIBSQL::BuildInputMessage() {
  const size_t count = parsed_.positions.size();
  std::vector<SlotType>& wanted = wanted_slots_;
  wanted.assign(count, SlotType{});
  for (size_t p = 0; p < count; ++p) {
    const Param& param = params_[parsed_.positions[p]];
    const TIBColumn& d = param.described;
    SlotType& s = wanted[p];
    switch (param.kind) {
      case ParamKind::kNull:
        s = {d.sql_type == kDescribedBoolean ? kSqlBoolean : d.sql_type, d.sub_type, d.scale,
             d.length, d.charset};
        // A slot such as the one in "? IS NULL" has no usable data type, so its null travels as a
        // one-byte string.
        if (s.type == kSqlNull || s.type == 0) s = {kSqlVarying, 0, 0, 1, 0};
        break;
      case ParamKind::kString:
        if (d.sql_type == kSqlBlob) {
          s = {kSqlBlob, d.sub_type, 0, sizeof(ISC_QUAD), d.charset};
        } else {
          const bool text = d.sql_type == kSqlVarying || d.sql_type == kSqlText;
          uint32_t length = std::max<uint32_t>(text ? d.length : 1,
                                               static_cast<uint32_t>(param.text.size()));
          // Slot lengths only grow while the type stays the same. For a column of 10 bytes, a
          // 25-byte text makes a slot of 25; a following 5-byte text keeps 25, so the layout
          // compares equal and the metadata is not rebuilt.
          if (p < in_slots_.size() && in_slots_[p].type == kSqlVarying)
            length = std::max(length, in_slots_[p].length);
          s = {kSqlVarying, 0, 0, length, text ? d.charset : 0};
        }
        break;
      case ParamKind::kInt64: s = {kSqlInt64, 0, param.scale, 8, 0}; break;
      case ParamKind::kDouble: s = {kSqlDouble, 0, 0, 8, 0}; break;
      case ParamKind::kDate: s = {kSqlTypeDate, 0, 0, 4, 0}; break;
      case ParamKind::kTime: s = {kSqlTypeTime, 0, 0, 4, 0}; break;
      case ParamKind::kTimestamp: s = {kSqlTimestamp, 0, 0, 8, 0}; break;
      case ParamKind::kBoolean:
        // A column that is not a boolean gets the value as a one-character string, 'T' or 'F',
        // written in the last pass.
        if (d.sql_type == kDescribedBoolean) s = {kSqlBoolean, 0, 0, 1, 0};
        else s = {kSqlVarying, 0, 0, 1, 0};
        break;
      case ParamKind::kBlobId: s = {kSqlBlob, d.sub_type, 0, sizeof(ISC_QUAD), d.charset}; break;
    }
  }
  FbStatus& status = status_;
  if (!in_meta_ || wanted != in_slots_) {
    ReleaseInputMetadata();
    Firebird::IMetadataBuilder* builder = FbMaster()->getMetadataBuilder(&status, count);
    status.Check();
    for (unsigned p = 0; p < count; ++p) {
      const SlotType& s = wanted[p];
      // Sets the nullable bit on every slot, since a parameter may be null on any execution,
      // whatever its column allows.
      builder->setType(&status, p, s.type | 1);
      builder->setSubType(&status, p, s.sub_type);
      builder->setScale(&status, p, s.scale);
      builder->setLength(&status, p, s.length);
      builder->setCharSet(&status, p, s.charset);
    }
    in_meta_ = status.Failed() ? nullptr : builder->getMetadata(&status);
    builder->release();
    status.Check();
    in_slots_ = wanted;
    // The offsets are read back from the finished metadata because the library decides the padding
    // between slots. They and the buffer stay valid until the slot types change.
    in_offsets_.resize(count);
    in_null_offsets_.resize(count);
    for (unsigned p = 0; p < count; ++p) {
      in_offsets_[p] = in_meta_->getOffset(&status, p);
      in_null_offsets_[p] = in_meta_->getNullOffset(&status, p);
    }
    in_buffer_.assign(in_meta_->getMessageLength(&status), 0);
    status.Check();
  }
  for (size_t p = 0; p < count; ++p) {
    const Param& param = params_[parsed_.positions[p]];
    unsigned char* slot = in_buffer_.data() + in_offsets_[p];
    const bool null = param.kind == ParamKind::kNull;
    // Written for non-null values too: the buffer is reused between executions and could still
    // hold the -1 of an earlier null.
    Store<int16_t>(in_buffer_.data() + in_null_offsets_[p], null ? -1 : 0);
    if (null) continue;
    switch (param.kind) {
      case ParamKind::kString:
        if (wanted[p].type == kSqlBlob) {
          // The bytes go to the server now, as a new blob in the current transaction on each
          // execution, and the message carries only its id. ExecQuery therefore checks the
          // transaction before building the message.
          Store<ISC_QUAD>(slot, WriteBlob(param.text));
        } else {
          Store<uint16_t>(slot, static_cast<uint16_t>(param.text.size()));
          // A varying value is a two-byte length followed by the bytes. Whatever an earlier,
          // longer text left behind them lies past that length and is ignored.
          std::memcpy(slot + 2, param.text.data(), param.text.size());
        }
        break;
      case ParamKind::kInt64: Store<int64_t>(slot, param.int_value); break;
      case ParamKind::kDouble: Store<double>(slot, param.double_value); break;
      case ParamKind::kDate: Store<ISC_DATE>(slot, param.date); break;
      case ParamKind::kTime: Store<ISC_TIME>(slot, param.time); break;
      case ParamKind::kTimestamp:
        Store<ISC_DATE>(slot, param.date);
        Store<ISC_TIME>(slot + 4, param.time);
        break;
      case ParamKind::kBoolean:
        if (wanted[p].type == kSqlBoolean) {
          *slot = param.int_value ? 1 : 0;
        } else {
          Store<uint16_t>(slot, 1);
          slot[2] = param.int_value ? 'T' : 'F';
        }
        break;
      case ParamKind::kBlobId: Store<ISC_QUAD>(slot, param.blob); break;
      case ParamKind::kNull: break;
    }
  }
}

// Prepares if needed and drops any earlier cursor, so it can be called repeatedly with new
// parameter values. A select opens a cursor; everything else is executed at once.
void TIBSQL::ExecQuery() {
  RequirePrepared();
  Close();
  if (!transaction_ || !transaction_->InTransaction()) throw Exception("Transaction not active");
  const bool has_params = !parsed_.positions.empty();
  if (has_params) BuildInputMessage();
  FbStatus& status = status_;
  status.Clear();
  Firebird::ITransaction* tra = transaction_->Handle();
  // -1 stands for an unknown count. Set before the run, it is what a select or a failed execution
  // leaves behind.
  rows_affected_ = -1;
  TIBCallScope call(Database());
  if (IsSelect()) {
    cursor_ = statement_->openCursor(&status, tra, has_params ? in_meta_ : nullptr,
                                     has_params ? in_buffer_.data() : nullptr, out_meta_, 0);
    if (status.Failed()) {
      cursor_ = nullptr;
      RaiseFailure(status);
    }
    open_ = true;
    eof_ = false;
    // Fetches the first row right away, so eof_ already tells whether the result is empty. A
    // reading loop handles the current row first and calls Next after it.
    Next();
    return;
  }
  const bool outputs = !fields_.empty();
  statement_->execute(&status, tra, has_params ? in_meta_ : nullptr,
                      has_params ? in_buffer_.data() : nullptr, outputs ? out_meta_ : nullptr,
                      outputs ? row_.data() : nullptr);
  if (status.Failed()) RaiseFailure(status);
  const ISC_UINT64 affected = statement_->getAffectedRecords(&status);
  rows_affected_ = status.Failed() ? -1 : static_cast<int64_t>(affected);
  status.Clear();
  // The execute call has already filled row_, so there is no cursor to fetch from; single_row_
  // makes the first Next report the end.
  if (outputs) {  // a procedure's output parameters read as one row
    open_ = true;
    eof_ = false;
    single_row_ = true;
  }
}

// Overwrites row_ in place, so anything taken from the previous row must have been copied. At the
// end it sets eof_ but leaves the cursor open until Close, and further calls return false without
// asking the server.
bool TIBSQL::Next() {
  if (!open_ || eof_) return false;
  if (single_row_) {
    eof_ = true;
    return false;
  }
  FbStatus& status = status_;
  status.Clear();
  int result;
  {
    TIBCallScope call(Database());
    result = cursor_->fetchNext(&status, row_.data());
  }
  if (status.Failed()) RaiseFailure(status);
  if (result == Firebird::IStatus::RESULT_OK) return true;
  eof_ = true;
  return false;
}

// Returns the first match, so of two columns with the same alias only the earlier can be reached
// by name; -1 means none.
int32_t TIBSQL::FieldIndex(const std::string& name) const {
  for (size_t k = 0; k < fields_.size(); ++k)
    if (SameAscii(fields_[k].name, name)) return static_cast<int32_t>(k);
  return -1;
}

bool TIBSQL::FieldIsNull(size_t i) const {
  const TIBColumn& col = fields_.at(i);
  return Load<int16_t>(row_.data() + col.null_offset) != 0;
}

// Scaled integers and floating values both round half away from zero. Other types go through their
// text, where atoll stops at the first character that is no digit: "12abc" gives 12 and an empty
// text gives 0.
int64_t TIBSQL::FieldAsInt64(size_t i) const {
  const TIBColumn& col = fields_.at(i);
  const unsigned char* p = FieldData(i);
  switch (col.sql_type) {
    case kSqlShort: return ScaledToInt64(Load<int16_t>(p), col.scale);
    case kSqlLong: return ScaledToInt64(Load<int32_t>(p), col.scale);
    case kSqlInt64: return ScaledToInt64(Load<int64_t>(p), col.scale);
    case kSqlDouble: return std::llround(Load<double>(p));
    case kSqlFloat: return std::llround(Load<float>(p));
    case kDescribedBoolean: return *p ? 1 : 0;
    default: return std::atoll(FieldAsString(i).c_str());
  }
}

double TIBSQL::FieldAsDouble(size_t i) const {
  const TIBColumn& col = fields_.at(i);
  const unsigned char* p = FieldData(i);
  switch (col.sql_type) {
    case kSqlShort: return ScaledToDouble(Load<int16_t>(p), col.scale);
    case kSqlLong: return ScaledToDouble(Load<int32_t>(p), col.scale);
    case kSqlInt64: return ScaledToDouble(Load<int64_t>(p), col.scale);
    case kSqlDouble: return Load<double>(p);
    case kSqlFloat: return Load<float>(p);
    case kSqlTypeDate: return IscDateToDateTime(Load<ISC_DATE>(p));
    case kSqlTypeTime: return IscTimeToDateTime(Load<ISC_TIME>(p));
    // A timestamp holds its date in the first four bytes and its time in the next four.
    case kSqlTimestamp: return IscTimestampToDateTime(Load<ISC_DATE>(p), Load<ISC_TIME>(p + 4));
    case kDescribedBoolean: return *p ? 1 : 0;
    default: return std::atof(FieldAsString(i).c_str());
  }
}

// Brings the stored integer to ten-thousandths, the unit of currency: 12345 at scale -2 is
// multiplied by 10^2 to 1234500, which is 123.45. At scale 0 the factor is 10^4, so a raw value of
// 10^16 overflows int64_t and raises the exception.
int64_t TIBSQL::FieldAsCurrency(size_t i) const {
  const TIBColumn& col = fields_.at(i);
  const int64_t raw = ScaledRaw(col, FieldData(i));
  const int32_t scale = std::clamp(col.scale, -4, 0);
  int64_t amount = 0;
  // The amount travels as a double: it must come back as the same number.
  if (__builtin_mul_overflow(raw, kPowers[4 + scale], &amount) ||
      !(MoneyHeldExactly(amount) || DecimalHeldByDouble(raw, -scale)))
    throw Exception(InexactDecimalMessage(ScaledToText(raw, col.scale), col.name, -col.scale));
  return amount;
}

ISC_QUAD TIBSQL::FieldBlobId(size_t i) const { return Load<ISC_QUAD>(FieldData(i)); }

// Null and the empty text both come back empty; FieldIsNull tells them apart. Fixed-length text
// keeps its padding up to the column length, and types without a case of their own are printed
// from their double value with 15 digits.
std::string TIBSQL::FieldAsString(size_t i) const {
  if (FieldIsNull(i)) return {};
  const TIBColumn& col = fields_.at(i);
  const unsigned char* p = FieldData(i);
  switch (col.sql_type) {
    case kSqlText: return std::string(reinterpret_cast<const char*>(p), col.length);
    case kSqlVarying:
      return std::string(reinterpret_cast<const char*>(p + 2), Load<uint16_t>(p));
    case kSqlBlob: return ReadBlob(i);
    case kDescribedBoolean: return *p ? "True" : "False";
    case kSqlShort:
    case kSqlLong:
    case kSqlInt64: return ScaledToText(ScaledRaw(col, p), col.scale);
    default: break;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.15g", FieldAsDouble(i));
  return text;
}

// Whole numbers keep their width as the variant type. Up to four decimal places fit a currency; a
// 32- or 64-bit column with more, such as scale -6, becomes a double instead.
Variant TIBSQL::FieldAsVariant(size_t i) const {
  if (FieldIsNull(i)) return Variant::Null();
  const TIBColumn& col = fields_.at(i);
  const unsigned char* p = FieldData(i);
  switch (col.sql_type) {
    case kSqlText:
    case kSqlVarying:
    case kSqlBlob: return Variant(FieldAsString(i));
    case kSqlDouble:
    case kSqlFloat: return Variant(FieldAsDouble(i));
    case kSqlShort:
      if (col.scale == 0) return Variant::Smallint(Load<int16_t>(p));
      return Variant::Currency(double(FieldAsCurrency(i)) / 10000.0);
    case kSqlLong:
    case kSqlInt64:
      if (col.scale == 0)
        return col.sql_type == kSqlLong ? Variant(Load<int32_t>(p)) : Variant(Load<int64_t>(p));
      if (col.scale >= -4) return Variant::Currency(double(FieldAsCurrency(i)) / 10000.0);
      return Variant(FieldAsDouble(i));
    case kSqlTypeDate:
    case kSqlTypeTime:
    case kSqlTimestamp: return Variant::Date(FieldAsDouble(i));
    case kDescribedBoolean: return Variant(*p != 0);
    default: throw Exception("Unsupported column type " + std::to_string(col.sql_type));
  }
}

std::string TIBSQL::ReadBlob(size_t i) const {
  if (FieldIsNull(i)) return {};
  return ReadBlob(FieldBlobId(i));
}

std::string TIBSQL::ReadBlob(ISC_QUAD id) const {
  if (!transaction_ || !transaction_->InTransaction()) throw Exception("Transaction not active");
  FbStatus& status = status_;
  status.Clear();
  TIBCallScope call(Database());
  Firebird::IBlob* blob =
      Database().Attachment()->openBlob(&status, transaction_->Handle(), &id, 0, nullptr);
  if (status.Failed()) Database().RaiseFailure(status);
  std::string bytes;
  char buffer[32768];
  // A segment longer than the buffer arrives in parts, so the loop ends only on RESULT_NO_DATA and
  // not on a short or partial read.
  for (;;) {
    unsigned got = 0;
    const int result = blob->getSegment(&status, sizeof buffer, buffer, &got);
    if (status.Failed()) {
      // The cancel gets a status of its own, since using the shared one would wipe out the read
      // failure about to be raised.
      FbStatus ignore;
      blob->cancel(&ignore);
      Database().RaiseFailure(status);
    }
    if (result == Firebird::IStatus::RESULT_NO_DATA) break;
    bytes.append(buffer, got);
  }
  blob->close(&status);
  if (status.Failed()) {
    blob->release();
    Database().RaiseFailure(status);
  }
  return bytes;
}

// Returns the id the server gave the new blob. 70000 bytes go out as pieces of 32768, 32768 and
// 4464, each below the 64 KB limit of a segment. An empty string writes no piece and yields an
// empty blob, not a null.
ISC_QUAD TIBSQL::WriteBlob(const std::string& bytes) const {
  if (!transaction_ || !transaction_->InTransaction()) throw Exception("Transaction not active");
  FbStatus& status = status_;
  status.Clear();
  ISC_QUAD id{};
  TIBCallScope call(Database());
  Firebird::IBlob* blob =
      Database().Attachment()->createBlob(&status, transaction_->Handle(), &id, 0, nullptr);
  if (status.Failed()) Database().RaiseFailure(status);
  for (size_t at = 0; at < bytes.size();) {
    const unsigned piece = static_cast<unsigned>(std::min<size_t>(bytes.size() - at, 32768));
    blob->putSegment(&status, piece, bytes.data() + at);
    if (status.Failed()) {
      FbStatus ignore;
      blob->cancel(&ignore);
      Database().RaiseFailure(status);
    }
    at += piece;
  }
  blob->close(&status);
  if (status.Failed()) {
    blob->release();
    Database().RaiseFailure(status);
  }
  return id;
}

// Searches the described parameters without preparing, so it returns -1 for every name until the
// statement has been prepared.
int32_t TIBSQL::ParamIndex(const std::string& name) const {
  for (size_t k = 0; k < params_.size(); ++k)
    if (SameAscii(params_[k].name, name)) return static_cast<int32_t>(k);
  return -1;
}

// The way in for the setters: it prepares on first use, because names, count and column types come
// from the server. Setting a parameter can thus fail for a closed database or a missing
// transaction.
TIBSQL::Param& TIBSQL::ParamAt(size_t i) {
  RequirePrepared();
  if (i >= params_.size()) throw Exception("Parameter index out of range: " + std::to_string(i));
  return params_[i];
}

// Gives back the value as set, not as the column would store it. A scaled integer returns as a
// double, so 125000 at scale -4 reads 12.5, and a parameter set by blob id reads as null.
Variant TIBSQL::ParamAsVariant(size_t i) const {
  const Param& p = params_.at(i);
  switch (p.kind) {
    case ParamKind::kNull:
    case ParamKind::kBlobId: return Variant::Null();
    case ParamKind::kString: return Variant(p.text);
    case ParamKind::kInt64:
      if (p.scale == 0) return Variant(p.int_value);
      return Variant(ScaledToDouble(p.int_value, p.scale));
    case ParamKind::kDouble: return Variant(p.double_value);
    case ParamKind::kDate: return Variant::Date(IscDateToDateTime(p.date));
    case ParamKind::kTime: return Variant::Date(IscTimeToDateTime(p.time));
    case ParamKind::kTimestamp: return Variant::Date(IscTimestampToDateTime(p.date, p.time));
    case ParamKind::kBoolean: return Variant(p.int_value != 0);
  }
  return Variant::Null();
}

void TIBSQL::SetParamNull(size_t i) { ParamAt(i).kind = ParamKind::kNull; }

// The places of a scaled numeric column a parameter stands for; none for other columns.
std::optional<int32_t> TIBSQL::ScaledPlaces(const Param& p) {
  const TIBColumn& d = p.described;
  if ((d.sql_type == kSqlShort || d.sql_type == kSqlLong || d.sql_type == kSqlInt64) && d.scale < 0)
    return -d.scale;
  return std::nullopt;
}

void TIBSQL::RefuseScaled(size_t i, const std::string& value, int32_t places) {
  throw Exception("The value " + value + " of the parameter " + ParamAt(i).name +
                  " does not fit an exact decimal of " + std::to_string(places) + " places");
}

void TIBSQL::SetParamString(size_t i, std::string value) {
  Param& p = ParamAt(i);
  // A decimal text for a scaled numeric goes as its exact count of units of the last
  // place; digits past the column's places are refused, not rounded by the server.
  if (const std::optional<int32_t> places = ScaledPlaces(p)) {
    if (const std::optional<TDecimalShape> shape = DecimalShapeOf(value)) {
      // For a column of two places "12.3" is accepted and sent as 1230 at scale -2, while "12.345"
      // is refused. A text that is no decimal, or that cannot be scaled, goes on as a plain string
      // for the server to judge.
      if (shape->places > *places) RefuseScaled(i, value, *places);
      if (const std::optional<int64_t> scaled = ParseScaledDecimal(value, *places)) {
        SetParamInt64(i, *scaled, -*places);
        return;
      }
    }
  }
  // 32765 bytes is the longest VARCHAR Firebird takes. Text for a blob column is exempt because
  // WriteBlob sends it separately.
  if (value.size() > 32765 && p.described.sql_type != kSqlBlob)
    throw Exception("String parameter too long for " + p.name);
  p.kind = ParamKind::kString;
  p.text = std::move(value);
}

// The number meant is value * 10^scale, so 1234 with scale -2 is 12.34. The slot is 64-bit
// whatever the column's type, and the server converts it.
void TIBSQL::SetParamInt64(size_t i, int64_t value, int32_t scale) {
  Param& p = ParamAt(i);
  p.kind = ParamKind::kInt64;
  p.int_value = value;
  p.scale = scale;
}

// NaN and the infinities are no number a column holds: converted, they would become some
// other value (the lowest 64-bit integer, for a scaled numeric).
void TIBSQL::RequireFinite(size_t i, double value) {
  if (std::isfinite(value)) return;
  throw Exception("Invalid value " + std::string(std::isnan(value) ? "NaN" : "infinity") +
                  " for parameter " + ParamAt(i).name);
}

void TIBSQL::SetParamDouble(size_t i, double value) {
  RequireFinite(i, value);
  Param& p = ParamAt(i);
  // For a scaled numeric, the decimal the double stands for, exactly: the server would
  // round a double's binary fraction, and with it digits the caller gave past the places.
  // A double wider than its decimal neighbourhood (past 15 digits) still goes as it is, for
  // the server to take the nearest decimal.
  if (const std::optional<int32_t> places = ScaledPlaces(p)) {
    if (const std::optional<int64_t> scaled = ScaledOfDoubleWithin(value, *places)) {
      SetParamInt64(i, *scaled, -*places);
      return;
    }
    const std::string shortest = ShortestDoubleText(value);
    const std::optional<TDecimalShape> shape = DecimalShapeOf(shortest);
    // For two places 12.345 has 2 + 3 = 5 digits, so its extra digit was really given and is
    // refused. One third prints as 0.3333333333333333, whose 16 places exceed 15, and goes to the
    // server as a double.
    if (shape && shape->places > *places && shape->integer_digits + shape->places <= 15)
      RefuseScaled(i, shortest, *places);
  }
  p.kind = ParamKind::kDouble;
  p.double_value = value;
}

void TIBSQL::SetParamCurrency(size_t i, double value) {
  RequireFinite(i, value);
  const std::optional<int64_t> money = ScaledOfDouble(value, 4);
  if (!money) RefuseCurrency(i, ShortestDoubleText(value));
  SetParamInt64(i, *money, -4);
}

// Takes the amount as text so that it reaches the column without passing through a double: "12.5"
// becomes 125000 at scale -4.
void TIBSQL::SetParamCurrency(size_t i, std::string_view text) {
  const std::optional<int64_t> money = ParseScaledDecimal(text, 4);
  if (!money) RefuseCurrency(i, std::string(text));
  SetParamInt64(i, *money, -4);
}

void TIBSQL::RefuseCurrency(size_t i, const std::string& value) {
  throw Exception("The value " + value + " of the parameter " + ParamAt(i).name +
                  " does not fit an exact decimal of 4 places");
}

// The conversion fills both the date and the time, but the kind decides which of them
// BuildInputMessage writes; here the time of day is dropped. The finite check comes first, so a
// refused value leaves the parameter as it was.
void TIBSQL::SetParamDate(size_t i, double date_time) {
  RequireFinite(i, date_time);
  Param& p = ParamAt(i);
  p.kind = ParamKind::kDate;
  DateTimeToIsc(date_time, p.date, p.time);
}

void TIBSQL::SetParamTime(size_t i, double date_time) {
  RequireFinite(i, date_time);
  Param& p = ParamAt(i);
  p.kind = ParamKind::kTime;
  DateTimeToIsc(date_time, p.date, p.time);
}

void TIBSQL::SetParamTimestamp(size_t i, double date_time) {
  RequireFinite(i, date_time);
  Param& p = ParamAt(i);
  p.kind = ParamKind::kTimestamp;
  DateTimeToIsc(date_time, p.date, p.time);
}

void TIBSQL::SetParamBoolean(size_t i, bool value) {
  Param& p = ParamAt(i);
  p.kind = ParamKind::kBoolean;
  p.int_value = value ? 1 : 0;
}

void TIBSQL::SetParamBlobId(size_t i, ISC_QUAD id) {
  Param& p = ParamAt(i);
  p.kind = ParamKind::kBlobId;
  p.blob = id;
}

void TIBSQL::SetParamVariant(size_t i, const Variant& value) {
  switch (value.Type()) {
    case VarType::kEmpty:
    case VarType::kNull: SetParamNull(i); return;
    case VarType::kSmallint:
    case VarType::kInteger:
    case VarType::kByte:
    case VarType::kInt64: SetParamInt64(i, value.AsInt64()); return;
    case VarType::kSingle:
    case VarType::kDouble: SetParamDouble(i, value.AsDouble()); return;
    case VarType::kCurrency: SetParamCurrency(i, value.AsDouble()); return;
    case VarType::kDate: {
      // A date variant does not say whether it means a day, a time or both, so the described
      // column decides. Any other column type gets a full timestamp.
      const unsigned t = ParamAt(i).described.sql_type;
      if (t == kSqlTypeDate) SetParamDate(i, value.AsDouble());
      else if (t == kSqlTypeTime) SetParamTime(i, value.AsDouble());
      else SetParamTimestamp(i, value.AsDouble());
      return;
    }
    case VarType::kBoolean: SetParamBoolean(i, value.AsBool()); return;
    case VarType::kString:
    case VarType::kOleStr: SetParamString(i, value.AsString()); return;
    case VarType::kUnknown:
    case VarType::kArray:
      throw Exception("Invalid variant type for parameter " + ParamAt(i).name);
  }
}

}  // namespace qel
