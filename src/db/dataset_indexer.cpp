// Copying a statement's result into temporary files and reading it back as a cursor.
#include "db/dataset_indexer.h"

#include <cstring>

#include "db/unaligned_load.h"
#include "foundation/sub_stream.h"
#include "recordset/date_time.h"
#include "recordset/variant_convert.h"
#include "stream/buffered_stream.h"
#include "stream/ole_stream_adapter.h"
#include "stream/temp_stream.h"

namespace qel {
namespace {

// Copies a statement's rows once, in BuildIndex, and then answers cursor calls from the copy
// alone. Moving the cursor only notes a row's file position; the first value asked of that row
// makes LoadCurrentRow read its null bitmap and slots into nulls_ and buffer_, the same two
// members that BuildIndex filled while writing. A blob's slot holds just a position in the blob
// file, where a 4-byte length precedes the bytes. Every value read goes through GetFieldValue, and
// the reads by name add a conversion to text.
constexpr int32_t kFileBufferSize = 8196;

std::unique_ptr<TStream> NewTempFile() {
  return std::make_unique<TqelBufferedStream>(std::make_unique<TTempStream>(), kFileBufferSize);
}

// A window of the blob file that keeps the file alive while a reader holds it.
class BlobWindow final : public TSubStream {
 public:
  // The base takes its reference from *file before the member moves the pointer out, because bases
  // are initialised first. file_ then keeps that referenced stream alive even after the indexer is
  // gone.
  BlobWindow(std::shared_ptr<TStream> file, int64_t size, int64_t start)
      : TSubStream(*file, size, start), file_(std::move(file)) {}

 private:
  std::shared_ptr<TStream> file_;
};

bool IsTextType(TFieldType type) {
  return type == TFieldType::kString || type == TFieldType::kFixedChar ||
         type == TFieldType::kWideString;
}

// Gives the least bytes a fixed-width type needs in its slot. Zero means no fixed width is known,
// and BuildIndex then goes by the declared size alone.
uint32_t StoredWidth(TFieldType type) {
  switch (type) {
    case TFieldType::kBoolean: return 1;
    case TFieldType::kSmallint:
    case TFieldType::kWord: return 2;
    case TFieldType::kInteger:
    case TFieldType::kDate:
    case TFieldType::kTime: return 4;
    case TFieldType::kFloat:
    case TFieldType::kCurrency:
    case TFieldType::kBCD:
    case TFieldType::kDateTime:
    case TFieldType::kLargeint: return 8;
    default: return 0;
  }
}

}  // namespace

// The ComPtr owns the indexer before the copying starts, so a failure raised in BuildIndex
// releases the half-built object.
ComPtr<TDataSetIndexer> TDataSetIndexer::Create(IqelQuery* query, bool blobs_as_streams) {
  ComPtr<TDataSetIndexer> indexer(new TDataSetIndexer(blobs_as_streams));
  indexer->BuildIndex(query);
  return indexer;
}

TDataSetIndexer::~TDataSetIndexer() = default;

HRESULT TDataSetIndexer::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IqelData) {
    *object = static_cast<IqelData*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

void TDataSetIndexer::BuildIndex(IqelQuery* query) {
  ComPtr<IqelFields> fields;
  query->GetFields(fields.Receive());
  const int32_t n = fields->GetCount();
  fields_.resize(static_cast<size_t>(n));
  uint32_t offset = 0;
  for (int32_t i = 0; i < n; ++i) {
    Field& f = fields_[static_cast<size_t>(i)];
    f.name = ReadText([&](IqelString** r) { fields->GetName(i, r); });
    f.type = FieldTypeOfCode(fields->GetDataType(i));
    f.is_blob = fields->IsBlob(i);
    f.required = fields->GetRequired(i);
    // A negative declared size counts as zero, since the casts to unsigned below would turn it
    // into a huge width.
    const int32_t size = std::max(fields->GetSize(i), 0);
    // Being a blob outranks the field's type, so even a text blob gets only a position here. Slots
    // are packed without alignment: an integer, a text of size 10 and a blob take widths 4, 11 and
    // 8 at offsets 0, 4 and 15, making 23 bytes a row.
    if (f.is_blob) f.width = 8;  // a 64-bit position in the blob file
    else if (IsTextType(f.type)) f.width = static_cast<uint32_t>(size) + 1;
    else f.width = std::max(static_cast<uint32_t>(size), StoredWidth(f.type));
    f.offset = offset;
    offset += f.width;
  }
  buffer_.assign(offset, 0);
  nulls_.SetSize(n);
  row_file_ = NewTempFile();

  std::string bitmap;
  while (!query->Eof()) {
    // The position is noted before the bitmap is written, because LoadCurrentRow starts reading
    // there.
    rows_.push_back(row_file_->Position());
    for (int32_t i = 0; i < n; ++i) {
      Field& f = fields_[static_cast<size_t>(i)];
      const bool null = fields->IsNull(i);
      // A null field's slot is not cleared and may still hold an earlier row's bytes, so the
      // bitmap must be consulted before any slot is read.
      nulls_.Set(i, null);
      unsigned char* slot = buffer_.data() + f.offset;
      if (!null && f.is_blob) {
        // The blob file is made at the first blob that is not null. Without one it stays unset,
        // which GetFieldValue never meets because it tests for null first.
        if (!blob_file_) blob_file_ = NewTempFile();
        ComPtr<IqelString> bytes;
        const int32_t length = fields->GetBlobBytes(i, bytes.Receive());
        // Each blob is appended as a 4-byte length and its bytes. A first blob of 5 bytes fills
        // positions 0 to 8, so the next one starts at 9; an empty blob still writes its length.
        const int64_t at = blob_file_->Size();
        blob_file_->Seek(at, SeekOrigin::kBeginning);
        std::memcpy(slot, &at, 8);
        const int32_t len32 = length;
        blob_file_->WriteBuffer(&len32, 4);
        if (length > 0) {
          const std::string data = ToStdString(bytes.Get());
          blob_file_->WriteBuffer(data.data(), length);
        }
      } else if (!null) {
        // Passing the slot's width as the limit makes GetData raise rather than write into the
        // next field's slot.
        fields->GetData(i, slot, static_cast<int32_t>(f.width));
      }
      if (IsTextType(f.type)) slot[f.width - 1] = 0;
    }
    bitmap.clear();
    nulls_.AppendTo(bitmap);
    row_file_->WriteBuffer(bitmap.data(), static_cast<int64_t>(bitmap.size()));
    row_file_->WriteBuffer(buffer_.data(), static_cast<int64_t>(buffer_.size()));
    query->MoveBy(1);
  }
  // An empty result ends with eof_ true, since GoToRow(0) then does nothing.
  field_count_ = n;
  eof_ = rows_.empty();
  GoToRow(0);
}

// A row out of range is ignored and leaves the cursor and eof_ as they were. A valid one clears
// eof_ and marks the buffers stale, without touching the file.
void TDataSetIndexer::GoToRow(int32_t row) {
  if (row < 0 || row >= RowCount()) return;
  current_ = row;
  position_ = rows_[static_cast<size_t>(row)];
  row_loaded_ = false;
  eof_ = false;
}

void TDataSetIndexer::Next() {
  // On the last row current_ stays put and only eof_ is set: with 3 rows, Next at row 2 ends the
  // cursor while GetBookmark still answers "2".
  if (current_ + 1 >= RowCount()) {
    eof_ = true;
    return;
  }
  GoToRow(current_ + 1);
}

void TDataSetIndexer::LoadCurrentRow() {
  if (eof_) throw Exception("Trying to fetch an EOF recordset");
  if (row_loaded_) return;
  row_file_->Seek(position_, SeekOrigin::kBeginning);
  // The bitmap begins with its own byte count. One byte counts to 255 at most, so the 256-byte
  // array below always holds it.
  uint8_t count = 0;
  row_file_->ReadBuffer(&count, 1);
  char bytes[256];
  row_file_->ReadBuffer(bytes, count);
  nulls_.Assign(bytes, count);
  row_file_->ReadBuffer(buffer_.data(), static_cast<int64_t>(buffer_.size()));
  row_loaded_ = true;
}

const TDataSetIndexer::Field& TDataSetIndexer::FieldAt(int32_t index) const {
  if (index < 0 || index >= field_count_)
    throw Exception("Field index out of range: " + std::to_string(index));
  return fields_[static_cast<size_t>(index)];
}

int32_t TDataSetIndexer::GetFieldType(int32_t index) { return FieldTypeCode(FieldAt(index).type); }

// Answers the slot's width, not the declared size: a text of size 10 gives 11, a blob 8.
int32_t TDataSetIndexer::GetFieldSize(int32_t index) {
  return static_cast<int32_t>(FieldAt(index).width);
}

bool TDataSetIndexer::GetFieldFlag(int32_t index) { return FieldAt(index).required; }

void TDataSetIndexer::GetNestedData(const char*, IqelData**) {
  throw Exception("Capability not supported");
}

void TDataSetIndexer::GetFieldName(int32_t index, IqelString** result) {
  PutQelString(FieldAt(index).name, result);
}

// Compares byte by byte without regard to case; of fields with equal names the first wins.
int32_t TDataSetIndexer::GetFieldIndex(const char* name) {
  const std::string wanted(TextArg(name));
  for (int32_t i = 0; i < field_count_; ++i) {
    const std::string& have = fields_[static_cast<size_t>(i)].name;
    if (have.size() == wanted.size() &&
        std::equal(have.begin(), have.end(), wanted.begin(), [](char a, char b) {
          return std::toupper(static_cast<unsigned char>(a)) ==
                 std::toupper(static_cast<unsigned char>(b));
        }))
      return i;
  }
  return -1;
}

void TDataSetIndexer::GetFieldValue(int32_t index, TqelVarData* result) {
  const Field& f = FieldAt(index);
  LoadCurrentRow();
  if (nulls_.Get(index)) {
    VarData::Null().CopyTo(result);
    return;
  }
  const unsigned char* slot = buffer_.data() + f.offset;
  if (f.is_blob) {
    const int64_t at = Load<int64_t>(slot);
    // The blob file's position is shared by all readers, so each read has to seek first.
    blob_file_->Seek(at, SeekOrigin::kBeginning);
    int32_t length = 0;
    blob_file_->ReadBuffer(&length, 4);
    if (blobs_as_streams_) {
      // The window skips the length prefix: a blob at 9 with length 5 covers bytes 13 to 17.
      auto window = std::make_unique<BlobWindow>(blob_file_, length, at + 4);
      ComPtr<TqelStreamAdapter> adapter(new TqelStreamAdapter(std::move(window)));
      VarData::Interface(static_cast<IOleStream*>(adapter.Get())).CopyTo(result);
    } else {
      std::string bytes(static_cast<size_t>(length), '\0');
      blob_file_->ReadBuffer(bytes.data(), length);
      VarData(bytes).CopyTo(result);
    }
    return;
  }
  VarData value;
  switch (f.type) {
    case TFieldType::kString:
    case TFieldType::kFixedChar:
      value = VarData(std::string(reinterpret_cast<const char*>(slot),
                                  strnlen(reinterpret_cast<const char*>(slot), f.width)));
      break;
    case TFieldType::kSmallint: value = VarData(int32_t{Load<int16_t>(slot)}); break;
    case TFieldType::kInteger: value = VarData(Load<int32_t>(slot)); break;
    case TFieldType::kLargeint: value = VarData(Load<int64_t>(slot)); break;
    case TFieldType::kWord: value = VarData(int32_t{Load<uint16_t>(slot)}); break;
    case TFieldType::kBoolean: value = VarData(slot[0] != 0); break;
    case TFieldType::kFloat: value = VarData(Load<double>(slot)); break;
    case TFieldType::kCurrency:
    // The slot holds ten-thousandths, so 123456 becomes 12.3456.
    case TFieldType::kBCD: value = VarData::Currency(double(Load<int64_t>(slot)) / 10000.0); break;
    case TFieldType::kDate:
      value = VarData::Date(double(Load<int32_t>(slot)) - kDateDelta);
      break;
    // Milliseconds since midnight become a fraction of a day: 43200000 gives 0.5.
    case TFieldType::kTime: value = VarData::Date(double(Load<int32_t>(slot)) / 86400000.0); break;
    case TFieldType::kDateTime: {
      // A stored value that cannot be converted yields this date instead of raising, the same one
      // a kDate slot holding 0 gives.
      double when = -kDateDelta;
      try {
        when = TimeStampToDateTime(MSecsToTimeStamp(Load<double>(slot)));
      } catch (const Exception&) {
      }
      value = VarData::Date(when);
      break;
    }
    // A type without a case raises here, when the value is read, and not while the copy is built.
    default: throw Exception("Can not access field as qelVariant (TDataSetIndexer)");
  }
  value.CopyTo(result);
}

std::string TDataSetIndexer::ValueText(int32_t index) {
  VarData value;
  GetFieldValue(index, value.Out());
  if (value.IsNull()) return {};
  return VarToText(ToVariant(value.Raw()));
}

void TDataSetIndexer::GetFieldValueByName(const char* name, TqelVarData* result) {
  const int32_t index = GetFieldIndex(name);
  // An unknown name fails at the bitmap, as reading it would.
  if (index < 0) nulls_.Get(index);
  // The value goes out as text whatever the field's type, and a null as empty text, where
  // GetFieldValue answers a null.
  VarData(ValueText(index)).CopyTo(result);
}

void TDataSetIndexer::GetFieldValueByNameStr(const std::string& name, TqelVarData* result) {
  GetFieldValueByName(name.c_str(), result);
}

void TDataSetIndexer::GetFieldAsString(const char* name, IqelString** result) {
  const int32_t index = GetFieldIndex(name);
  if (index < 0) nulls_.Get(index);
  PutQelString(ValueText(index), result);
}

// A bookmark is the row's number from 0 in decimal, so it has meaning only for this copy.
void TDataSetIndexer::GetBookmark(IqelString** result) {
  PutQelString(std::to_string(current_), result);
}

void TDataSetIndexer::GotoBookmark(const char* bookmark) {
  const std::string text(TextArg(bookmark));
  size_t used = 0;
  int32_t row = 0;
  try {
    row = std::stoi(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // The whole text must be a number: "12x" uses 2 of 3 characters and raises, as do empty and
  // overflowing texts. A valid number beyond the last row passes, and GoToRow ignores it.
  if (used == 0 || used != text.size())
    throw Exception("'" + text + "' is not a valid integer value", "EConvertError");
  GoToRow(row);
}

}  // namespace qel
