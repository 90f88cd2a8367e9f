// The value writers that turn a value into a field's stored bytes, and nested recordset
// values: data cursors, recordsets and stream forms written into R (and blob) fields.
#include <algorithm>
#include <string>

#include "foundation/ansi_case.h"
#include "recordset/date_time.h"
#include "recordset/declared_value.h"
#include "recordset/field_double.h"
#include "recordset/recordset.h"
#include "recordset/server_objects.h"
#include "recordset/short_text_limit.h"
#include "recordset/variant_convert.h"
#include "stream/ole_stream.h"
#include "stream/qel_istream.h"

namespace qel {

namespace {

// Nested recordsets converted inside one another; deeper data is refused rather than
// allowed to exhaust the stack.
constexpr int kMaxNesting = 64;
// The depth is kept per thread and shared by the three converters below that open a NestingScope,
// so a mix of cursors, recordsets and stream forms nested in one another counts towards one limit.
thread_local int nesting_depth = 0;

const char* const kUnsupportedInterface = "Unsuported interface at qelStream.VarToData.";

// Held for the length of one conversion. It counts live scopes, not conversions done: a thousand
// sibling values at one level never raise the depth by more than one at a time.
class NestingScope {
 public:
  NestingScope() {
    // The count goes up before the test, so the 64th live scope passes and the 65th throws. A
    // constructor that throws gets no destructor call, so the count must be taken back here, or
    // each refusal would cost the thread one level for good.
    if (++nesting_depth > kMaxNesting) {
      --nesting_depth;
      throw EqelRecordsetError("Nested recordsets deeper than 64 levels");
    }
  }
  ~NestingScope() { --nesting_depth; }
  // A copy would run the destructor twice for one increment and let the depth drift below the
  // truth.
  NestingScope(const NestingScope&) = delete;
  NestingScope& operator=(const NestingScope&) = delete;
};

template <typename T>
ComPtr<T> InterfaceOf(const Variant& value, const TGUID& iid) {
  return QueryAs<T>(value.AsInterface(), iid);
}

// Reads from the start, wherever the stream stood. A size of zero or less is taken as unknown: the
// loop then runs until a read gives nothing. With a known size it stops once that many bytes are
// in, or earlier if the stream runs dry.
std::string ComponentStreamContent(IStream& stream) {
  std::string content;
  const int64_t size = stream.GetSize();
  stream.Seek(0, 0);
  char buffer[65536];
  for (int64_t done = 0; size <= 0 || done < size;) {
    const int32_t n = stream.Read(buffer, static_cast<int32_t>(sizeof buffer));
    if (n <= 0) break;
    content.append(buffer, static_cast<size_t>(n));
    done += n;
  }
  return content;
}

// Low byte first: 1 becomes 01 00, and 0xFFFF becomes FF FF.
void AppendInt16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value));
  out.push_back(static_cast<char>(value >> 8));
}

bool IsIntegerType(const Variant& value) {
  return value.Type() == VarType::kSmallint || value.Type() == VarType::kInteger ||
         value.Type() == VarType::kByte || value.Type() == VarType::kInt64;
}

// The texts that mean true, as the expression language reads them: "T", "t", "-1" and
// "true" in any case. Any other text ("F", "False", "0", "") means false.
bool TrueText(const std::string& text) {
  if (text == "T" || text == "t" || text == "-1") return true;
  if (text.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    // Setting bit 0x20 folds ASCII capitals to small letters: 'R' (0x52) becomes 'r' (0x72).
    if ((text[i] | 0x20) != "true"[i]) return false;
  }
  return true;
}

// 0xFFFF for a stream starting with "T", a nonzero integer or a text that means true;
// any other value is taken as a Boolean and written 1 for true.
uint16_t BooleanWord(const Variant& value) {
  if (value.IsInterface()) {
    std::string content;
    if (!TqelRecordset::ReadStreamInterface(value.AsInterface(), content)) {
      throw Exception(kUnsupportedInterface);
    }
    // The && binds before the ?:, so an empty stream gives 0. Only a capital T counts here, unlike
    // in TrueText: a stream holding "True" gives 0xFFFF, one holding "true" gives 0.
    return !content.empty() && content[0] == 'T' ? 0xFFFF : 0;
  }
  if (IsIntegerType(value)) return value.AsInt64() != 0 ? 0xFFFF : 0;
  if (value.IsString()) return TrueText(value.AsString()) ? 0xFFFF : 0;
  return VarToBoolean(value) ? 1 : 0;
}

// The length counts only the bytes that follow, not its own four: "abc" is written as the number 3
// and then three bytes.
void AppendWithLength(std::string& out, const std::string& bytes, bool length_prefix) {
  if (length_prefix) AppendInt32(out, static_cast<int32_t>(bytes.size()));
  out += bytes;
}

// A field of a nested recordset made from a data cursor's field type.
void DefineFromSource(TQELSymbolDefs& defs, IqelData& source, int32_t index) {
  ComPtr<IqelString> name_text;
  source.GetFieldName(index, name_text.Receive());
  const std::string name = ToStdString(name_text.Get());
  char letter = 0;
  int32_t size = 0;
  int32_t decimals = 0;
  // Asked first because no case of the switch below yields the letter R.
  if (source.IsRecordsetField(index)) {
    letter = 'R';
  } else {
    switch (source.GetFieldType(index)) {
      case field_type_code::kString:
      case 23:  // fixed-length text
      case 24:  // wide text
        letter = 'A';
        size = source.GetFieldSize(index);
        break;
      case 2:  // 16-bit
      case field_type_code::kInteger:
      case 4:   // unsigned 16-bit
      case 14:  // auto-increment
      case 25:  // 64-bit
        letter = 'N';
        size = 8;
        break;
      case field_type_code::kBoolean:
        letter = 'B';
        break;
      case field_type_code::kFloat:
      case 8:  // binary-coded decimal
        letter = 'N';
        size = 15;
        decimals = 7;
        break;
      case field_type_code::kCurrency:
        letter = 'N';
        size = 15;
        decimals = 2;
        break;
      case field_type_code::kDate:
        letter = 'D';
        size = 10;
        break;
      case field_type_code::kDateTime:
        letter = 'H';
        size = 10;
        break;
      case field_type_code::kBlob:
      case 12:  // fixed bytes
      case 13:  // variable bytes
        letter = 'I';
        break;
      case field_type_code::kLongText:
        letter = 'A';
        // Long text takes the same letter as a sized string but leaves the size at 0, where the
        // string case above copies the source's size.
        break;
      default:
        // One field of an unlisted type stops the whole conversion; it is not dropped silently
        // from the result.
        throw Exception("Field type not supported in output of " + name);
    }
  }
  TQELSymbolDef& def = defs.AddSymbol(name);
  def.SetFormat(letter);
  def.SetSize(static_cast<uint16_t>(size));
  def.SetDecimals(static_cast<uint8_t>(decimals));
}

std::string FormOf(TqelRecordset& recordset, uint8_t flags) {
  TMemoryStream stream;
  recordset.SaveToStream(stream, flags);
  return stream.ToString();
}

}  // namespace

// True means that the object offered a stream, even an empty one, so callers must not take empty
// content for failure. On false, content is left as it was and the caller chooses the error to
// raise.
bool TqelRecordset::ReadStreamInterface(IUnknown* object, std::string& content) {
  if (const auto ole = QueryAs<IOleStream>(object, IID_IOleStream)) {
    content = IStreamToString(ole.Get());
    return true;
  }
  if (const auto stream = QueryAs<IStream>(object, IID_IStream)) {
    content = ComponentStreamContent(*stream);
    return true;
  }
  return false;
}

// An empty result means that the field imposes no record structure; the converters then keep the
// shape of the source.
std::string TqelRecordset::RecordStructureOf(const TFieldInfo& field) const {
  return field.letter == 'R' && field.def ? field.def->RecordTypeName() : std::string();
}

// The bytes a value gives a field (field_layout.h), with a 4-byte length before texts and
// blobs when length_prefix is set.
std::string TqelRecordset::FieldValueBytes(int32_t index, const Variant& value,
                                           bool length_prefix) {
  std::string out;
  AppendFieldValue(index, value, length_prefix, out);
  return out;
}

// Adds to the end of out without clearing it, so values can be gathered in one buffer. The index
// is used unchecked and must be valid. Kinds handled in the switch return from it and ignore
// length_prefix; the others fall through to the text and blob code below it.
void TqelRecordset::AppendFieldValue(int32_t index, const Variant& value, bool length_prefix,
                                     std::string& out) {
  const TFieldInfo& field = fields_[static_cast<size_t>(index)];
  switch (field.kind) {
    case TFieldKind::kInteger:
      AppendInt32(out, VarToInteger(value));
      return;
    case TFieldKind::kFloat:
    case TFieldKind::kMoney:
      AppendDouble(out, FieldDoubleOf(field, value));
      return;
    case TFieldKind::kBoolean:
      AppendInt16(out, BooleanWord(value));
      return;
    case TFieldKind::kDate: {
      const TTimeStamp stamp = DateTimeToTimeStamp(VarToDateTime(value));
      // Dates and times both fill two 32-bit halves, the day first and the time second, with zero
      // in the half that the kind does not use.
      AppendInt32(out, stamp.date);
      AppendInt32(out, 0);
      return;
    }
    case TFieldKind::kTime: {
      const TTimeStamp stamp = DateTimeToTimeStamp(VarToDateTime(value));
      AppendInt32(out, 0);
      AppendInt32(out, stamp.time);
      return;
    }
    case TFieldKind::kDateTime:
      AppendDouble(out, TimeStampToMSecs(DateTimeToTimeStamp(VarToDateTime(value))));
      return;
    case TFieldKind::kOther: {
      std::string text = VarToText(value);
      // Makes the text exactly data_size bytes: for a size of 5, "abc" gains two zero bytes and
      // "abcdefg" is cut to "abcde".
      text.resize(static_cast<size_t>(field.data_size), '\0');
      out += text;
      return;
    }
    default:
      break;
  }
  // Texts are written from where they lie; other values become bytes first.
  if (value.IsString()) {
    const std::string& text = value.AsString();
    // Checked before anything is appended, so a refused text leaves out unchanged. Other variable
    // kinds have no such limit here.
    if (field.kind == TFieldKind::kShortText && text.size() > kShortTextLimit) {
      throw EqelRecordsetError("Text of more than 65535 bytes for field " + field.name);
    }
    AppendWithLength(out, text, length_prefix);
    return;
  }
  std::string bytes;
  // A short text field with letter A takes any plain value, a number for instance, as its text.
  // The remaining variable fields accept only strings, which were handled above, and interfaces; a
  // number sent to one of them ends in the exception below.
  if (field.kind == TFieldKind::kShortText && field.letter == 'A') {
    if (value.IsInterface()) {
      if (!ReadStreamInterface(value.AsInterface(), bytes)) throw Exception(kUnsupportedInterface);
    } else {
      bytes = VarToText(value);
    }
  } else if (value.IsInterface()) {
    // A cursor is looked for before a stream because one object may offer both. Read as a cursor,
    // its rows are fitted to the field's record structure; read as a stream, its bytes would go in
    // as they are.
    if (const auto data = InterfaceOf<IqelData>(value, IID_IqelData)) {
      // Added directly and not through AppendWithLength: the nested form already deals with
      // length_prefix, and a second length would shift the bytes after it.
      out += NestedFormFromData(field, data.Get(), length_prefix);
      return;
    }
    if (!ReadStreamInterface(value.AsInterface(), bytes)) throw Exception(kUnsupportedInterface);
  } else {
    throw Exception(
        "Error writing stream at qelStream.VarToData. Could not convert Variant to String or "
        "Interface");
  }
  // The same limit again, now for bytes that came from a stream or a conversion and so missed the
  // check above.
  if (field.kind == TFieldKind::kShortText && bytes.size() > kShortTextLimit) {
    throw EqelRecordsetError("Text of more than 65535 bytes for field " + field.name);
  }
  AppendWithLength(out, bytes, length_prefix);
}

void TqelRecordset::WriteField(int32_t index, const Variant& value) {
  if (index < 0 || index >= GetFieldCount()) {
    throw Exception("Field index out of bounds (" + std::to_string(index) +
                    ") in TqelRecordset.WriteField at " + structure_name_);
  }
  if (VarIsEmptyOrNull(value)) {
    SetFieldNull(index);
    return;
  }
  const TFieldInfo& field = fields_[static_cast<size_t>(index)];
  if (field.letter == 'A' || field.letter == 'I') {
    if (!value.IsInterface()) {
      SetFieldData(index, VarToText(value));
      return;
    }
    SetBlobFromStream(index, value.AsInterface());
    return;
  }
  if (field.letter != 'R') {
    StoreFieldValue(index, value);
    return;
  }
  const std::string record = RecordStructureOf(field);
  if (value.IsInterface()) {
    // As in AppendFieldValue, the cursor is tried before the stream. A stream or a string is taken
    // to hold a recordset's form and goes through ConvertRecordsetString, which may rewrite it.
    if (const auto data = InterfaceOf<IqelData>(value, IID_IqelData)) {
      SetFieldData(index, NestedFormFromData(field, data.Get(), false));
    } else if (std::string form; ReadStreamInterface(value.AsInterface(), form)) {
      SetFieldData(index, ConvertRecordsetString(form, record));
    } else {
      throw Exception("Unsupported interface for recordsets in TqelRecordset.WriteField");
    }
  } else if (value.IsString()) {
    SetFieldData(index, ConvertRecordsetString(value.AsString(), record));
  } else {
    StoreFieldValue(index, value);
  }
}

void TqelRecordset::WriteFieldRecordset(int32_t index, TqelRecordset& value) {
  if (index < 0 || index >= GetFieldCount()) {
    throw Exception("Field index out of bounds (" + std::to_string(index) +
                    ") in TqelRecordset.WriteField at " + structure_name_);
  }
  const TFieldInfo& field = fields_[static_cast<size_t>(index)];
  // Only a variable-length field can hold a recordset's form, whose size depends on its rows.
  if (!field.IsVariable()) throw Exception(kUnsupportedInterface);
  SetFieldData(index, NestedFormFromRecordset(field, value, false));
}

// A data cursor becomes a recordset of the field's record structure (or of the cursor's
// own fields when the field names none), copied row by row by field name.
std::string TqelRecordset::NestedFormFromData(const TFieldInfo& field, IqelData* source,
                                              bool length_prefix) {
  const NestingScope scope;
  TqelRecordset nested(TStructureKind::kParameters);
  const std::string record = RecordStructureOf(field);
  // With a named record the rows take that structure; without one the definitions are built from
  // the cursor and marked as the recordset's own, which the test for an empty result below relies
  // on.
  if (!record.empty()) {
    nested.SetStructure(record);
  } else {
    auto defs = std::make_unique<TQELSymbolDefs>(TQELCustomSymbolDefs::kParamKind);
    defs->SetOwnDefinitions(true);
    const int32_t count = source->GetFieldCount();
    for (int32_t i = 0; i < count; ++i) DefineFromSource(*defs, *source, i);
    nested.SetFieldDefs(std::move(defs));
  }
  // The cursor is moved to its first row and left at its end; a caller that needs its place must
  // restore it.
  source->First();
  while (!source->GetEof()) {
    nested.Append();
    nested.row_modified_ = true;
    for (int32_t j = 0; j < nested.GetFieldCount(); ++j) {
      const std::string& name = nested.fields_[static_cast<size_t>(j)].name;
      // The lookup goes from the nested fields to the cursor's, so cursor fields that the
      // structure lacks are dropped, and structure fields that the cursor lacks are not written.
      const int32_t k = source->GetFieldIndex(name.c_str());
      if (k < 0) continue;
      if (source->IsRecordsetField(k)) {
        ComPtr<IqelData> inner;
        source->GetNestedData(name.c_str(), inner.Receive());
        // WriteField comes back to this function for an inner cursor, opening one more
        // NestingScope per level. Where no inner cursor is given, the field is left unwritten.
        if (inner) nested.WriteField(j, Variant::Interface(inner.Get()));
        continue;
      }
      VarData value;
      source->GetFieldValue(k, value.Out());
      nested.WriteField(j, ToVariant(value.Raw()));
    }
    nested.Post();
    source->Next();
  }
  // No rows under a shared structure give no bytes, or just a zero length. With definitions of its
  // own the recordset is still saved when empty, since nothing else would carry its fields.
  if (nested.count_ == 0 && nested.defs_ && !nested.defs_->OwnDefinitions()) {
    std::string empty;
    if (length_prefix) AppendInt32(empty, 0);
    return empty;
  }
  return FormOf(nested, length_prefix ? 3 : 1);
}

std::string TqelRecordset::NestedFormFromRecordset(const TFieldInfo& field, TqelRecordset& value,
                                                   bool length_prefix) {
  const NestingScope scope;
  // The length prefix adds 2 to the save flags: 17 becomes 19 here, and 1 becomes 3 in
  // NestedFormFromData.
  const uint8_t flags = length_prefix ? 19 : 17;
  const std::string record = RecordStructureOf(field);
  // Rows are copied only when the field names a record other than the value's own; names are
  // compared without regard to case.
  if (record.empty() || AnsiSameText(value.structure_name_, record)) return FormOf(value, flags);
  TqelRecordset nested(TStructureKind::kParameters);
  nested.SetStructure(record);
  CopyRowsByName(value, nested);
  return FormOf(nested, flags);
}

// Appends every row of `from` to `to`, field by field by name; fields `from` lacks stay
// null.
void TqelRecordset::CopyRowsByName(TqelRecordset& from, TqelRecordset& to, bool declared_reading) {
  // Blob loading is turned on for the copy, since blob contents are read along with the other
  // fields, and then set back. The cursor of `from` ends past its last row.
  const bool load_blobs = from.load_blobs_;
  from.SetLoadBlobs(true);
  from.First();
  while (!from.GetEof()) {
    to.Append();
    to.row_modified_ = true;
    for (int32_t j = 0; j < to.GetFieldCount(); ++j) {
      const TFieldInfo& target = to.fields_[static_cast<size_t>(j)];
      const int32_t k = from.GetFieldIndex(target.name);
      if (k < 0 || from.IsFieldNull(k)) continue;
      const TFieldInfo& origin = from.fields_[static_cast<size_t>(k)];
      // Fields of the same kind, letter and size exchange stored bytes with no conversion. R
      // fields are excluded even when they match, because WriteField must fit their nested rows to
      // the target's record structure. Text of size 20 going to size 30 also takes the WriteField
      // route.
      if (origin.kind == target.kind && origin.letter == target.letter &&
          origin.size == target.size && target.letter != 'R') {
        to.SetFieldData(j, from.GetFieldData(k));
      } else if (declared_reading) {
        to.WriteField(j, DeclaredValue(from.GetFieldValue(k), to.GetFieldDef(j)));
      } else {
        to.WriteField(j, from.GetFieldValue(k));
      }
    }
    to.Post();
    from.Next();
  }
  from.SetLoadBlobs(load_blobs);
}

// The missing fields are gathered first, so that when there are none it returns false with the
// recordset untouched. Otherwise they are added to a copy of the present definitions, and existing
// rows get null in them.
bool TqelRecordset::AddAbsentFields(const TQELCustomSymbolDefs& source) {
  std::vector<int32_t> absent;
  for (int32_t i = 0; i < source.GetCount(); ++i) {
    if (GetFieldIndex(source.GetItem(i).Name()) < 0) absent.push_back(i);
  }
  if (absent.empty()) return false;
  auto defs = std::make_unique<TQELSymbolDefs>();
  if (defs_) defs->Assign(*defs_);
  for (const int32_t i : absent) {
    const TQELSymbolDef& wanted = source.GetItem(i);
    defs->AddSymbol(wanted.Name()).AssignAndReindex(wanted, true);
  }
  RebuildWith(std::move(defs), false);
  return true;
}

void TqelRecordset::RebuildWith(std::unique_ptr<TQELSymbolDefs> defs, bool declared_reading) {
  // The new set is this recordset's own: it travels with the rows.
  defs->SetOwnDefinitions(true);
  // Noted before the copy, which moves this recordset's cursor to the end.
  const int32_t row = current_;
  TqelRecordset rebuilt(kind_);
  rebuilt.SetFieldDefs(std::move(defs));
  CopyRowsByName(*this, rebuilt, declared_reading);
  // CopyRowsByName carries rows only, so the tags and the structure's name and prefix must be
  // brought over by hand.
  rebuilt.tags_.Assign(tags_);
  rebuilt.structure_name_ = structure_name_;
  rebuilt.structure_prefix_ = structure_prefix_;
  Get(rebuilt);
  // The row is brought into range: -1 becomes 0, and 7 among 5 rows becomes 4. The test for rows
  // is needed because std::clamp must not get an upper bound, here -1, below its lower one.
  if (count_ > 0) SetRecNo(std::clamp(row, 0, count_ - 1));
}

// Gives fields the number, Boolean or date type declared under the same name. The changes are made
// in a copy of the definitions, so when no field needs one the recordset is not rebuilt.
bool TqelRecordset::RetypeFields(const TQELCustomSymbolDefs& declared) {
  if (!defs_) return false;
  auto defs = std::make_unique<TQELSymbolDefs>();
  defs->Assign(*defs_);
  bool retyped = false;
  for (int32_t i = 0; i < GetFieldCount() && i < defs->GetCount(); ++i) {
    const TFieldInfo& field = fields_[static_cast<size_t>(i)];
    const int32_t found = declared.IndexOf(field.name);
    if (found < 0 || field.letter == 'R') continue;
    const TQELSymbolDef& wanted = declared.GetItem(found);
    const TFieldKind kind = FieldKindOf(wanted.Format(), wanted.Size(), wanted.Decimals());
    const bool typed = kind == TFieldKind::kInteger || kind == TFieldKind::kFloat || kind == TFieldKind::kMoney ||
                       kind == TFieldKind::kBoolean || kind == TFieldKind::kDate || kind == TFieldKind::kTime ||
                       kind == TFieldKind::kDateTime;
    // A moment sent for a date (or the reverse) keeps what the client sent.
    const auto dated = [](TFieldKind k) {
      return k == TFieldKind::kDate || k == TFieldKind::kTime || k == TFieldKind::kDateTime;
    };
    // A text field declared as an integer is retyped; a field declared as text keeps its type,
    // whatever it holds.
    if (!typed || kind == field.kind || (dated(kind) && dated(field.kind))) continue;
    defs->GetItem(i).AssignAndReindex(wanted, true);
    retyped = true;
  }
  if (!retyped) return false;
  // True sends the values of retyped fields through DeclaredValue before they are written, so they
  // are read by their new definition.
  RebuildWith(std::move(defs), true);
  return true;
}

// Returns the form byte for byte when it already matches the structure, and otherwise a new form
// with its rows copied by name.
std::string TqelRecordset::ConvertRecordsetString(std::string_view form,
                                                  std::string_view structure) {
  // Without a record structure there is nothing to convert to.
  if (structure.empty()) return std::string(form);
  const NestingScope scope;
  TqelRecordset fresh(TStructureKind::kParameters);
  fresh.SetStructure(structure);
  TqelRecordset read(TStructureKind::kParameters);
  read.SetStructure(structure);
  read.LoadFromString(form);
  // `fresh` shows the structure as it stands now, `read` what the loaded form holds. A different
  // version or name means the form was made with other definitions, so its rows must be copied
  // over.
  const bool same_version =
      read.defs_ && fresh.defs_ && read.defs_->GetVersion() == fresh.defs_->GetVersion();
  if (same_version && AnsiSameText(read.structure_name_, fresh.structure_name_)) {
    return std::string(form);
  }
  CopyRowsByName(read, fresh);
  return fresh.SaveToString();
}

}  // namespace qel
