// Changing rows (append, set, post, rewrite, delete, empty) and sharing or taking over
// another recordset's data.
#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

#include "foundation/little_endian.h"
#include "recordset/date_time.h"
#include "recordset/field_double.h"
#include "recordset/recordset.h"
#include "recordset/recordset_adapter.h"
#include "recordset/short_text_limit.h"
#include "stream/stream_functions.h"
#include "recordset/variant_convert.h"

namespace qel {

namespace {

constexpr int64_t kMoveChunk = 65536;

// Moves count bytes of a stream from one offset to another; the ranges may overlap.
void MoveStreamBytes(TStream& stream, int64_t from, int64_t to, int64_t count) {
  if (count <= 0 || from == to) return;
  std::string buffer(static_cast<size_t>(std::min(count, kMoveChunk)), '\0');
  // When the bytes move up, the last chunk goes first, so no source byte is overwritten before it
  // is read. Moving 100000 bytes up copies 65536 bytes at 34464, then 34464 bytes at 0; moving
  // down runs from the front.
  const bool backwards = to > from;
  for (int64_t done = 0; done < count;) {
    const int64_t n = std::min(kMoveChunk, count - done);
    const int64_t at = backwards ? count - done - n : done;
    stream.Seek(from + at, SeekOrigin::kBeginning);
    stream.ReadBuffer(buffer.data(), n);
    stream.Seek(to + at, SeekOrigin::kBeginning);
    stream.WriteBuffer(buffer.data(), n);
    done += n;
  }
}

// Moves every entry of a directory (but skip_row's) whose offset is at or after
// from_offset by delta bytes.
void ShiftDirectoryEntries(TStream& directory, int32_t count, int64_t from_offset, int64_t delta,
                           int32_t skip_row) {
  constexpr int32_t kEntriesPerBlock = 8192;
  std::string block;
  for (int32_t first = 0; first < count; first += kEntriesPerBlock) {
    const int32_t n = std::min(kEntriesPerBlock, count - first);
    block.resize(static_cast<size_t>(n) * 8);
    directory.Seek(int64_t{first} * 8, SeekOrigin::kBeginning);
    directory.ReadBuffer(block.data(), static_cast<int64_t>(block.size()));
    bool changed = false;
    for (int32_t k = 0; k < n; ++k) {
      // An entry takes 8 bytes with the offset in its first 4. Just those 4 are replaced below, so
      // the rest of the entry stays as it was.
      const int32_t offset = ReadInt32(block.data() + k * 8);
      // A skip_row of -1 matches no entry, which is how callers ask for no exception.
      if (first + k == skip_row || offset < from_offset) continue;
      std::string moved;
      AppendInt32(moved, static_cast<int32_t>(offset + delta));
      block.replace(static_cast<size_t>(k) * 8, 4, moved);
      changed = true;
    }
    // A block with nothing moved is not written back.
    if (!changed) continue;
    directory.Seek(int64_t{first} * 8, SeekOrigin::kBeginning);
    directory.WriteBuffer(block.data(), static_cast<int64_t>(block.size()));
  }
}

// A new row's null bitmap is written straight into its image, in the stream form of
// TBits (count byte, then the bytes of whole 4-byte steps, every bit set), and the bits
// of the values present are cleared there: a row costs no bitmap of its own.
void AppendRowNullBitmap(std::string& image, int32_t fields) {
  if (fields < 0 || fields > TBits::kMaxBits) throw EBitsError("Bit index out of bounds");
  // Rounds up to whole 4-byte steps: 33 fields give (33 + 31) / 32 * 4 = 8 bytes, 32 fields give
  // 4, and none give 0.
  const int32_t bytes = (fields + 31) / 32 * 4;
  image.push_back(static_cast<char>(bytes));
  image.append(static_cast<size_t>(bytes), '\xFF');
}

void ClearRowNullBit(std::string& image, int32_t index) {
  // The added 1 steps over the count byte. Field 10 is bit 2 of the second bitmap byte, image[2].
  // The image must therefore begin with the bitmap.
  auto& byte = reinterpret_cast<unsigned char&>(image[1 + (static_cast<size_t>(index) >> 3)]);
  byte = static_cast<unsigned char>(byte & ~(1u << (index & 7)));
}

bool RowNullBit(const std::string& image, int32_t index) {
  return (static_cast<unsigned char>(image[1 + (static_cast<size_t>(index) >> 3)]) >>
          (index & 7)) & 1;
}

// The commonest values (numbers into number fields, texts into text and blob fields) are
// written from where they lie, exactly as the Variant they make would be written. This
// answers how many bytes such a value takes in the row, or -1 for any other value, left
// to the Variant road.
[[gnu::always_inline]] inline int64_t InPlaceWidth(const TFieldInfo& field,
                                                 const TqelVarData& value) {
  switch (field.kind) {
    case TFieldKind::kInteger:
      switch (value.type) {
        case var_code::kInteger:
        case var_code::kSmallint:
        case var_code::kByte:
          return 4;
        case var_code::kInt64:
          // A 64-bit integer outside the 32-bit range is not cut down here; -1 hands it to the
          // Variant conversion.
          return value.integer < INT32_MIN || value.integer > INT32_MAX ? -1 : 4;
        default:
          return -1;
      }
    case TFieldKind::kFloat:
    case TFieldKind::kMoney:
      switch (value.type) {
        case var_code::kDouble:
        case var_code::kCurrency:
        case var_code::kDate:
        case var_code::kSingle:
        case var_code::kInteger:
        case var_code::kSmallint:
        case var_code::kByte:
        case var_code::kInt64:
          return 8;
        default:
          return -1;
      }
    case TFieldKind::kBoolean:
      return value.type == var_code::kBoolean ? 2 : -1;
    case TFieldKind::kDate:
    case TFieldKind::kTime:
    case TFieldKind::kDateTime:
      return value.type == var_code::kDate || value.type == var_code::kDouble ? 8 : -1;
    case TFieldKind::kShortText:
    case TFieldKind::kBlob: {
      if (!VarDataIsText(value)) return -1;
      // A missing text pointer counts as an empty text. It takes 4 bytes for a length of 0 and is
      // stored as present, not as null.
      const int64_t length = value.text ? std::max(value.text->GetLength(), 0) : 0;
      // A short text too long to read back takes the Variant road, which refuses it.
      if (field.kind == TFieldKind::kShortText && length > int64_t{kShortTextLimit}) return -1;
      return 4 + length;
    }
    default:
      return -1;
  }
}

[[gnu::always_inline]] inline void StoreRowDouble(char* at, double value) {
  // The low half goes first, which gives the 8 bytes in little-endian order: 1.0 is written as the
  // words 0 and 0x3FF00000.
  const auto bits = std::bit_cast<uint64_t>(value);
  StoreInt32(at, static_cast<int32_t>(static_cast<uint32_t>(bits)));
  StoreInt32(at + 4, static_cast<int32_t>(static_cast<uint32_t>(bits >> 32)));
}

// Writes the `width` bytes InPlaceWidth answered for the value at `at`.
[[gnu::always_inline]] inline void StoreInPlace(const TFieldInfo& field, const TqelVarData& value,
                                              int64_t width, char* at) {
  // The cases here must match those of InPlaceWidth. A pair of kind and type it accepts but this
  // switch treats differently would write a number of bytes other than the width already reserved.
  switch (field.kind) {
    case TFieldKind::kInteger:
      switch (value.type) {
        case var_code::kSmallint:
          // Narrow types are cut to their own width before widening, so stray upper bits do not
          // count. A byte is unsigned: 200 is stored as 200, not as -56.
          StoreInt32(at, static_cast<int16_t>(value.integer));
          return;
        case var_code::kByte:
          StoreInt32(at, static_cast<uint8_t>(value.integer));
          return;
        default:  // integer, and 64-bit integers in range
          StoreInt32(at, static_cast<int32_t>(value.integer));
          return;
      }
    case TFieldKind::kFloat:
    case TFieldKind::kMoney:
      switch (value.type) {
        case var_code::kSingle:
          // Rounds to single precision first, so a real of 0.1 is stored as about 0.1000000015.
          StoreRowDouble(at, static_cast<float>(value.real));
          return;
        case var_code::kInteger:
          StoreRowDouble(at, static_cast<int32_t>(value.integer));
          return;
        case var_code::kSmallint:
          StoreRowDouble(at, static_cast<int16_t>(value.integer));
          return;
        case var_code::kByte:
          StoreRowDouble(at, static_cast<uint8_t>(value.integer));
          return;
        case var_code::kInt64:
          StoreRowDouble(at, static_cast<double>(value.integer));
          return;
        default:  // double, currency, date
          StoreRowDouble(at, value.real);
          return;
      }
    case TFieldKind::kBoolean:
      at[0] = value.integer != 0 ? '\1' : '\0';
      at[1] = '\0';
      return;
    case TFieldKind::kDate:
    case TFieldKind::kTime:
    case TFieldKind::kDateTime: {
      const TTimeStamp stamp = DateTimeToTimeStamp(value.real);
      // A date-time is stored as one double of milliseconds. Dates and times are stored as two
      // 32-bit words instead, date first, with the half that does not apply set to 0.
      if (field.kind == TFieldKind::kDateTime) {
        StoreRowDouble(at, TimeStampToMSecs(stamp));
      } else {
        StoreInt32(at, field.kind == TFieldKind::kDate ? stamp.date : 0);
        StoreInt32(at + 4, field.kind == TFieldKind::kDate ? 0 : stamp.time);
      }
      return;
    }
    default: {  // texts and blobs: the length, then the bytes
      const auto length = static_cast<std::size_t>(width - 4);
      StoreInt32(at, static_cast<int32_t>(length));
      // The length test also keeps a missing text pointer from being followed, since InPlaceWidth
      // gives such a value length 0.
      if (length > 0) std::memcpy(at + 4, value.text->GetText(), length);
      return;
    }
  }
}

// Types not listed here count as null. A type newly accepted by InPlaceWidth must be listed too,
// or its values would be skipped as nulls without an error.
[[gnu::always_inline]] inline bool RowValueIsNull(const TqelVarData& value) {
  switch (value.type) {
    case var_code::kSmallint:
    case var_code::kInteger:
    case var_code::kSingle:
    case var_code::kDouble:
    case var_code::kCurrency:
    case var_code::kDate:
    case var_code::kOleStr:
    case var_code::kBoolean:
    case var_code::kUnknown:
    case var_code::kByte:
    case var_code::kInt64:
    case var_code::kString:
      return false;
    default:
      return true;
  }
}

}  // namespace

// Gives code outside this file the same null test the append path uses.
bool IsNullVarData(const TqelVarData& value) { return RowValueIsNull(value); }

// Comes before each change of a single field. The writable check is first so that a refused change
// does nothing else, and the row is loaded because UpdateRow later writes the whole row from its
// buffers, not just the changed field.
void TqelRecordset::PrepareRowChange() {
  CheckWritable();
  EnsureLoaded();
  InvalidateCalculations();
}

// A short text is read back with a 16-bit limit on its length; a longer one is refused
// before it is stored.
void TqelRecordset::CheckShortText(size_t index) const {
  if (fields_[index].kind != TFieldKind::kShortText) return;
  const std::string& buffer = row_.buffers[index];
  // Counts the bytes before the first zero byte. Without one, find returns npos and min picks the
  // buffer size.
  if (std::min(buffer.find('\0'), buffer.size()) > kShortTextLimit) {
    throw EqelRecordsetError("Text of more than 65535 bytes for field " + fields_[index].name);
  }
}

// --- Changing the current row ---

void TqelRecordset::Append() {
  // Starts a new row in memory with all fields null; the streams are not touched until Post. A
  // second call while a row is pending returns early and keeps the values already set.
  CheckWritable();
  if (append_pending_) return;
  SetNullBits(true);
  std::fill(row_.blob_positions.begin(), row_.blob_positions.end(), -1);
  row_loaded_ = true;
  // Setting a field turns this on. If it is still off at Post, the pending row is dropped rather
  // than stored empty.
  row_modified_ = false;
  append_pending_ = true;
  InvalidateCalculations();
}

void TqelRecordset::StoreFieldValue(int32_t index, const Variant& value) {
  CheckFieldIndex(index);
  PrepareRowChange();
  const auto i = static_cast<size_t>(index);
  std::string& buffer = row_.buffers[i];
  const TFieldInfo& field = fields_[i];
  if (VarIsEmptyOrNull(value) || (value.IsString() && value.AsString().empty())) {
    // An empty string becomes null here, whatever the field kind. The buffer keeps its old bytes,
    // which do no harm because the writers test the null bit before they use a buffer.
    row_.nulls.Set(index, true);
  } else if ((field.kind == TFieldKind::kInteger || field.kind == TFieldKind::kFloat) &&
             !buffer.empty()) {
    // The value is converted into a local string first, so a conversion that throws leaves the
    // buffer and its null bit as they were.
    std::string bytes;
    if (field.kind == TFieldKind::kInteger) {
      AppendInt32(bytes, VarToInteger(value));
    } else {
      AppendDouble(bytes, FieldDoubleOf(field, value));
    }
    buffer = std::move(bytes);
    row_.nulls.Set(index, false);
  } else {
    std::string bytes = FieldValueBytes(index, value, false);
    // A value that converts to no bytes at all is stored as null.
    row_.nulls.Set(index, bytes.empty());
    buffer = std::move(bytes);
  }
  // Drops the link to the blob stored earlier. UpdateRow falls back on that position when the
  // buffer is empty and would otherwise bring the old content back.
  row_.blob_positions[i] = -1;
  row_modified_ = true;
}

void TqelRecordset::SetFieldValueByName(std::string_view name, const Variant& value) {
  const int32_t index = GetFieldIndex(name);
  if (index < 0) RaiseUnknownField(name);
  StoreFieldValue(index, value);
}

void TqelRecordset::SetFieldNull(int32_t index) {
  CheckFieldIndex(index);
  PrepareRowChange();
  row_.nulls.Set(index, true);
  row_modified_ = true;
}

// Takes bytes already in the form the field buffer holds and converts nothing. Empty data makes
// the field null, unlike an empty stream in SetBlobFromStream.
void TqelRecordset::SetFieldData(int32_t index, std::string_view data) {
  CheckFieldIndex(index);
  PrepareRowChange();
  const auto i = static_cast<size_t>(index);
  row_.buffers[i] = data;
  row_.nulls.Set(index, data.empty());
  row_.blob_positions[i] = -1;
  row_modified_ = true;
}

void TqelRecordset::SetBlobFromStream(int32_t index, IUnknown* stream) {
  CheckFieldIndex(index);
  // The stream is read in full before the row is prepared, so an unreadable one leaves the row
  // unchanged.
  std::string content;
  if (!ReadStreamInterface(stream, content)) {
    throw Exception("Unsuported interface at qelStream.VarToData.");
  }
  PrepareRowChange();
  const auto i = static_cast<size_t>(index);
  row_.buffers[i] = std::move(content);
  // An empty stream gives an empty blob, not a null. With the buffer empty and the position at -1,
  // UpdateRow then writes a length of 0.
  row_.nulls.Set(index, false);
  row_.blob_positions[i] = -1;
  row_modified_ = true;
}

// Ends a pending append: the row is written if some field was set and forgotten otherwise. Changes
// to an existing row are not written here but by UpdateRow.
void TqelRecordset::Post() {
  if (!append_pending_) return;
  if (row_modified_) {
    WriteAppendedRow();
  } else {
    append_pending_ = false;
    row_loaded_ = false;
  }
}

// Adds up the row's size without building it. The total must agree with what WriteAppendedRow
// writes, because the 2 GB check relies on it before the first byte goes out.
int64_t TqelRecordset::AppendedRowLength() const {
  int64_t length = row_.nulls.ByteCount();
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (!row_.nulls.Get(static_cast<int32_t>(i))) length += FieldByteCount(fields_[i], row_.buffers[i]);
  }
  return length;
}

// The new row goes to the data stream in pieces: the bitmap and the fixed and short fields
// through the image buffer, each blob straight from its field buffer, so a large value is
// never copied into a row image as well.
void TqelRecordset::WriteAppendedRow() {
  BeginDataChange();
  // All short texts are checked before anything is written, so a refused one does not leave half a
  // row in the data stream.
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (!row_.nulls.Get(static_cast<int32_t>(i))) CheckShortText(i);
  }
  const int64_t offset = append_position_;
  CheckRowFits(offset, AppendedRowLength());
  data_->Seek(offset, SeekOrigin::kBeginning);
  image_.clear();
  row_.nulls.AppendTo(image_);
  int64_t written = 0;
  std::vector<int64_t> blob_positions(fields_.size(), -1);
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (row_.nulls.Get(static_cast<int32_t>(i))) continue;
    if (fields_[i].kind != TFieldKind::kBlob) {
      AppendFieldBytes(fields_[i], row_.buffers[i], image_);
      continue;
    }
    const std::string& value = row_.buffers[i];
    // The blob starts after the bytes already written and those still waiting in image_. For a row
    // at 1000 with a 5-byte bitmap and one integer before the blob, that is 1000 + 0 + 9 = 1009.
    // The position points at the blob's length, not at its first data byte.
    blob_positions[i] = offset + written + static_cast<int64_t>(image_.size());
    AppendInt32(image_, static_cast<int32_t>(value.size()));
    data_->WriteBuffer(image_.data(), static_cast<int64_t>(image_.size()));
    data_->WriteBuffer(value.data(), static_cast<int64_t>(value.size()));
    written += static_cast<int64_t>(image_.size() + value.size());
    image_.clear();
  }
  // Writes what follows the last blob, or the entire row when it has no blob.
  data_->WriteBuffer(image_.data(), static_cast<int64_t>(image_.size()));
  written += static_cast<int64_t>(image_.size());
  RegisterAppendedRow(offset, written);
  row_.blob_positions = std::move(blob_positions);
  // The field buffers still hold what was just written, so the row need not be read back.
  row_loaded_ = true;
}

void TqelRecordset::CheckRowFits(int64_t offset, int64_t length) const {
  // Directory entries hold offset and length as 32-bit integers. The sum is made in 64 bits, so it
  // can't wrap, and a row may end exactly at INT32_MAX.
  if (offset + length > INT32_MAX) {
    throw EqelRecordsetError("Recordset data stream can not grow past 2 GB");
  }
}

// Writes a new row's image at the offset and gives it the next directory entry; the new
// row becomes current.
void TqelRecordset::CommitAppendedRow(const std::string& image, int64_t offset) {
  const auto length = static_cast<int64_t>(image.size());
  CheckRowFits(offset, length);
  data_->WriteAt(offset, image.data(), length);
  RegisterAppendedRow(offset, length);
}

// Must run after the row's bytes are written, so that a failed write leaves no entry pointing at
// them. With count_ at 3, the new entry gets index 3, current_ becomes 3 and count_ becomes 4. The
// next append starts where this row ends.
void TqelRecordset::RegisterAppendedRow(int64_t offset, int64_t length) {
  WriteEntry(count_, {static_cast<int32_t>(offset), static_cast<int32_t>(length)});
  KeptDirectoryAppend({static_cast<int32_t>(offset), static_cast<int32_t>(length)});
  current_ = count_;
  ++count_;
  append_pending_ = false;
  row_modified_ = false;
  append_position_ = offset + length;
  data_changed_ = true;
}

void TqelRecordset::AppendValues(const std::vector<Variant>& values) {
  BeginDataChange();
  const int32_t count = GetFieldCount();
  image_.clear();
  AppendRowNullBitmap(image_, count);
  // The null bits are settled in a pass of their own because the bitmap stands ahead of the values
  // in the image. Fields beyond the end of values stay null, and surplus values are ignored.
  for (int32_t i = 0; i < count; ++i) {
    const auto v = static_cast<size_t>(i);
    if (v < values.size() && !VarIsEmptyOrNull(values[v])) ClearRowNullBit(image_, i);
  }
  for (int32_t i = 0; i < count; ++i) {
    if (RowNullBit(image_, i)) continue;
    const auto v = static_cast<size_t>(i);
    try {
      AppendFieldValue(i, values[v], true, image_);
    } catch (const EqelInexactDecimalError&) {
      throw;
    } catch (const std::exception&) {
      throw Exception("Error trying to write field " + fields_[v].name + " at " + structure_name_ +
                      " to " + std::string(1, fields_[v].letter));
    }
  }
  CommitAppendedRow(image_, append_position_);
  // The new row is current, but its values went straight into image_ and not into the field
  // buffers, so it has to be loaded before its fields are used.
  row_loaded_ = false;
}

namespace {
const TqelVarData& RawRowValue(const VarData& value) { return value.Raw(); }
const TqelVarData& RawRowValue(const TqelVarData& value) { return value; }
}  // namespace

void TqelRecordset::AppendVarDataValues(std::span<const VarData> values) {
  AppendRowOfValues(values);
}

void TqelRecordset::AppendVarDataValues(std::span<const TqelVarData> values) {
  AppendRowOfValues(values);
}

// Works in two passes over the same values. The first adds up their widths; the second writes
// them, either into an image of the exact size or, when some value needs conversion, by letting
// the image grow value by value.
template <typename Value>
void TqelRecordset::AppendRowOfValues(std::span<const Value> values) {
  BeginDataChange();
  const int32_t count = GetFieldCount();
  // Surplus values are ignored. Fields without a value stay null because the bitmap starts with
  // all bits set.
  const int32_t present = std::min(count, static_cast<int32_t>(values.size()));
  if (count > TBits::kMaxBits) throw EBitsError("Bit index out of bounds");
  const std::size_t bitmap = 1 + static_cast<std::size_t>((count + 31) / 32 * 4);
  // A row whose values all lie ready is measured first and written in one piece.
  std::size_t length = bitmap;
  bool in_place = true;
  for (int32_t i = 0; i < present && in_place; ++i) {
    const TqelVarData& value = RawRowValue(values[static_cast<size_t>(i)]);
    if (RowValueIsNull(value)) continue;
    const int64_t width = InPlaceWidth(fields_[static_cast<size_t>(i)], value);
    in_place = width >= 0;
    // With three fields, an integer, the text "abc" and a null come to 5 + 4 + 7 + 0 = 16 bytes,
    // the 5 being the bitmap with its count byte. The loop stops at the first value that can't be
    // stored in place, and length is then not used.
    length += static_cast<std::size_t>(std::max<int64_t>(width, 0));
  }
  // The bitmap as AppendRowNullBitmap writes it; every byte of the image is written over.
  image_.resize(in_place ? length : bitmap);
  // image_ is reused from row to row and may still hold old bytes, so the count byte and the
  // bitmap are set outright.
  image_[0] = static_cast<char>(bitmap - 1);
  std::memset(image_.data() + 1, 0xFF, bitmap - 1);
  std::size_t at = bitmap;
  // Declared outside the try block so that the handler can name the field that failed.
  int32_t i = 0;
  try {
    for (; i < present; ++i) {
      const auto v = static_cast<size_t>(i);
      const TqelVarData& value = RawRowValue(values[v]);
      if (RowValueIsNull(value)) continue;
      ClearRowNullBit(image_, i);
      const int64_t width = InPlaceWidth(fields_[v], value);
      if (in_place) {
        StoreInPlace(fields_[v], value, width, image_.data() + at);
        at += static_cast<std::size_t>(width);
      } else if (width >= 0) {
        // In a mixed row the end of the image is where the next value goes, so ready values and
        // converted ones keep field order.
        const std::size_t end = image_.size();
        image_.resize(end + static_cast<std::size_t>(width));
        StoreInPlace(fields_[v], value, width, image_.data() + end);
      } else {
        AppendFieldValue(i, RecordsetValueOf(value), true, image_);
      }
    }
  } catch (const EqelInexactDecimalError&) {
    throw;
  } catch (const std::exception&) {
    const TFieldInfo& field = fields_[static_cast<size_t>(i)];
    throw Exception("Error trying to write field " + field.name + " at " + structure_name_ +
                    " to " + std::string(1, field.letter));
  }
  CommitAppendedRow(image_, append_position_);
  row_loaded_ = false;
}

// --- Rewriting and deleting rows ---

// Copies a blob of the current row that was not read into its buffer from the data
// stream: its length and its bytes.
void TqelRecordset::AppendStoredBlob(int32_t index, std::string& image) {
  const int64_t position = row_.blob_positions[static_cast<size_t>(index)];
  const int64_t size = data_->Size();
  char length_bytes[4];
  data_->Seek(position, SeekOrigin::kBeginning);
  const bool have_length =
      position >= 0 && position + 4 <= size && data_->Read(length_bytes, 4) == 4;
  // A length that can't be read becomes -1, so the one test below catches both a missing and a
  // negative length before any memory is reserved for it.
  const int32_t length = have_length ? ReadInt32(length_bytes) : -1;
  if (length < 0 || position + 4 + length > size) {
    throw EqelRecordsetError("EOF error trying to read a " + structure_name_ + " recordset");
  }
  image.append(length_bytes, 4);
  const size_t at = image.size();
  image.resize(at + static_cast<size_t>(length));
  data_->ReadBuffer(image.data() + at, length);
}

// Rewrites the whole current row, changed fields or not. A pending append goes to Post instead,
// and a row that was not loaded has nothing to write back.
void TqelRecordset::UpdateRow() {
  if (append_pending_) {
    Post();
    return;
  }
  if (!row_loaded_) return;
  if (current_ < 0 || current_ >= count_) {
    throw EqelRecordsetError("No current row in TqelRecordset.UpdateRow");
  }
  BeginDataChange();
  image_.clear();
  row_.nulls.AppendTo(image_);
  std::vector<int64_t> blob_offsets(fields_.size(), -1);
  for (size_t i = 0; i < fields_.size(); ++i) {
    const auto index = static_cast<int32_t>(i);
    if (row_.nulls.Get(index)) continue;
    if (fields_[i].kind != TFieldKind::kBlob) {
      CheckShortText(i);
      AppendFieldBytes(fields_[i], row_.buffers[i], image_);
      continue;
    }
    // Where the row will go is not known yet, so blob positions are noted relative to the image
    // and made absolute after the write: 9 in a row placed at 500 becomes 509.
    blob_offsets[i] = static_cast<int64_t>(image_.size());
    // Bytes in the buffer win. An empty buffer with a known position means the blob was left in
    // the stream and is copied from there; with neither, the blob is empty.
    if (!row_.buffers[i].empty()) {
      AppendFieldBytes(fields_[i], row_.buffers[i], image_);
      // Blob bytes stay in memory only when the recordset reads them with its rows.
      if (!load_blobs_) row_.buffers[i].clear();
    } else if (row_.blob_positions[i] >= 0) {
      // Has to happen before PlaceUpdatedRow, which may move the data or free the old row's place
      // and so make this position wrong.
      AppendStoredBlob(index, image_);
    } else {
      AppendInt32(image_, 0);
    }
  }
  const TDirectoryEntry old_entry = ReadEntry(current_);
  int64_t offset = 0;
  PlaceUpdatedRow(old_entry, image_, offset);
  const auto length = static_cast<int64_t>(image_.size());
  if (offset + length > INT32_MAX) {
    throw EqelRecordsetError("Recordset data stream can not grow past 2 GB");
  }
  // Copying stored blobs and moving data both shift the stream's position, so it is set again
  // here.
  data_->Seek(offset, SeekOrigin::kBeginning);
  data_->WriteBuffer(image_.data(), length);
  for (size_t i = 0; i < blob_offsets.size(); ++i) {
    row_.blob_positions[i] = blob_offsets[i] < 0 ? -1 : offset + blob_offsets[i];
  }
  const TDirectoryEntry new_entry{static_cast<int32_t>(offset), static_cast<int32_t>(length)};
  // The entry can change even when the row stays where it was: in no-data-shift mode a shorter row
  // keeps its offset but gets a new length.
  if (new_entry.offset != old_entry.offset || new_entry.length != old_entry.length) {
    WriteEntry(current_, new_entry);
    KeptDirectoryReplace(old_entry, new_entry);
  }
  current_entry_ = new_entry;
  RecomputeAppendPosition();
  row_loaded_ = true;
  row_modified_ = false;
  data_changed_ = true;
}

// Chooses where the rewritten row goes. Outside no-data-shift mode the bytes after the old
// row move so that the new one fits exactly in its place, and the entries after it follow.
void TqelRecordset::PlaceUpdatedRow(TDirectoryEntry old_entry, const std::string& image,
                                    int64_t& offset) {
  const auto new_length = static_cast<int64_t>(image.size());
  const int64_t size = data_->Size();
  if (old_entry.offset < 0 || old_entry.length < 1) {
    offset = size;  // the row had no bytes of its own
    return;
  }
  const int64_t old_end = int64_t{old_entry.offset} + old_entry.length;
  if (old_end > size) {
    throw EqelRecordsetError("EOF error trying to read a " + structure_name_ + " recordset");
  }
  if (no_data_shift_) {
    // A 50-byte row replacing one of 40 goes to the end of the stream, and its old bytes stay
    // behind without an entry. One of 30 bytes is written over the old place.
    offset = new_length > old_entry.length ? size : old_entry.offset;
    return;
  }
  offset = old_entry.offset;
  const int64_t delta = new_length - old_entry.length;
  if (delta == 0) return;
  // For a row at 100 that grows from 40 to 50 bytes, old_end is 140 and delta is 10: the bytes
  // from 140 on move to 150, and entries with offsets of 140 or more gain 10.
  MoveStreamBytes(*data_, old_end, old_end + delta, size - old_end);
  // The tail is cut after the move, since cutting first would lose bytes still to be copied.
  if (delta < 0) data_->SetSize(size + delta);
  ShiftEntries(old_end, delta, current_);
}

// Moves every directory entry (but skip_row's) whose offset is at or after from_offset by
// delta bytes, in the directory in use and in the one a filter keeps aside.
void TqelRecordset::ShiftEntries(int64_t from_offset, int64_t delta, int32_t skip_row) {
  ShiftDirectoryEntries(*directory_, count_, from_offset, delta, skip_row);
  if (unfiltered_) {
    // Row numbers in the kept directory differ from those in the filtered one, so current_ can't
    // be used to skip a row there. Its size gives the number of entries, 8 bytes each.
    ShiftDirectoryEntries(*unfiltered_, static_cast<int32_t>(unfiltered_->Size() / 8), from_offset,
                          delta, -1);
  }
}

void TqelRecordset::DeleteRow() {
  CheckWritable();
  if (append_pending_) {
    // The row being written is not stored yet: deleting it drops it.
    append_pending_ = false;
    row_modified_ = false;
    row_loaded_ = false;
    return;
  }
  // With no rows in the directory at all, the cursor is reset instead of an error being raised.
  if (DirectoryCount() == 0) {
    current_ = -1;
    return;
  }
  if (current_ < 0 || current_ >= count_) return;
  BeginDataChange();
  // Read before the directory closes up, because the entry is overwritten by the next one below
  // and its offset and length are still needed.
  const TDirectoryEntry entry = ReadEntry(current_);
  KeptDirectoryRemove(entry);
  // With 5 rows and row 1 deleted, the 24 bytes of entries 2 to 4 move from 16 to 8, and the
  // directory shrinks to 32 bytes.
  MoveStreamBytes(*directory_, (int64_t{current_} + 1) * 8, int64_t{current_} * 8,
                  (int64_t{count_} - current_ - 1) * 8);
  directory_->SetSize((int64_t{count_} - 1) * 8);
  --count_;
  const int64_t size = data_->Size();
  const int64_t end = int64_t{entry.offset} + entry.length;
  // In no-data-shift mode just the entry goes and the row's bytes stay in the stream. A row
  // without bytes of its own leaves no gap to close either.
  if (!no_data_shift_ && entry.offset >= 0 && entry.length > 0 && end <= size) {
    MoveStreamBytes(*data_, end, entry.offset, size - end);
    data_->SetSize(size - entry.length);
    ShiftEntries(end, -int64_t{entry.length}, -1);
  }
  row_loaded_ = false;
  // current_ now stands for the row that followed the deleted one. After deleting the last row it
  // equals count_, past the end, unless the cursor is to be kept; it then steps back to the new
  // last row, or to -1 if none is left.
  if (current_ >= count_ && keep_cursor_after_delete_) current_ = count_ - 1;
  RecomputeAppendPosition();
  data_changed_ = true;
}

void TqelRecordset::ClearRows(bool clear_tags) {
  CheckWritable();
  ForgetDirectories();
  // Links to other recordsets are undone before the streams are emptied. If the data were still
  // shared, SetSize(0) would empty it for the other recordset as well.
  DetachDependents();
  LeaveSource();
  if (clear_tags) tags_.Clear();
  SetNullBits(true);
  data_->SetSize(0);
  directory_->SetSize(0);
  count_ = 0;
  current_ = -1;
  append_position_ = 0;
  append_pending_ = false;
  row_modified_ = false;
  row_loaded_ = false;
  data_changed_ = true;
}

void TqelRecordset::ClearData() {
  ClearRows(true);
}

// Leaves one pending row with all fields null, which Post drops again if nothing is set in it.
void TqelRecordset::Reset() {
  ClearData();
  Append();
}

// --- Sharing and taking over data ---

void TqelRecordset::CopyFrom(TqelRecordset& source, bool share, bool with_definitions) {
  // Copying from itself would clear the very rows to be copied.
  if (&source == this) return;
  ClearRows(true);
  tags_.Assign(source.tags_);
  if (with_definitions) {
    std::unique_ptr<TQELSymbolDefs> defs;
    if (source.defs_) {
      defs = std::make_unique<TQELSymbolDefs>();
      defs->Assign(*source.defs_);
      defs->SetKind(source.defs_->GetKind());
      defs->SetOwnDefinitions(source.defs_->OwnDefinitions());
    }
    InstallDefinitions(std::move(defs));
    structure_name_ = source.structure_name_;
    kind_ = source.kind_;
  }
  // The directory is copied even when the data is shared, so each recordset keeps its own list of
  // rows over the same bytes.
  CopyStreams(*source.directory_, *directory_, 0);
  if (share) {
    // If the source itself borrows its data, the link goes to the recordset it borrows from, not
    // to the one in between.
    ShareDataOf(source.source_ ? *source.source_ : source);
  } else {
    CopyStreams(*source.data_, *data_, 0);
  }
  RebuildFieldTables();
  if (with_definitions) Changed();
  Refresh();
}

// Takes the source's rows and definitions away from it and leaves it empty. The definitions are
// checked before ClearRows, so a source without them costs this recordset nothing.
void TqelRecordset::Get(TqelRecordset& source) {
  if (&source == this) return;
  if (!source.defs_) throw EqelRecordsetError("Invalid source in TqelRecordset.Get");
  ClearRows(true);
  source.DetachDependents();
  // Streams that live on another recordset or on a stream opened in place are copied.
  const bool copy = source.source_ || source.read_only_;
  std::unique_ptr<TqelStream> data;
  std::unique_ptr<TqelStream> directory;
  if (copy) {
    data = NewSpillingStream();
    CopyStreams(*source.data_, *data, 0);
    directory = NewSpillingStream();
    CopyStreams(*source.directory_, *directory, 0);
  } else {
    // The streams change hands without copying. The source has none from here until it gets new
    // empty ones below.
    data = std::move(source.own_data_);
    directory = std::move(source.directory_);
  }
  UseOwnStreams(std::move(data), std::move(directory));
  own_read_only_source_.reset();
  tags_.Assign(source.tags_);
  // The definitions are moved, not copied as in CopyFrom, so a second Get from the same source is
  // refused until it has definitions again.
  defs_ = std::move(source.defs_);
  structure_name_ = source.structure_name_;
  structure_prefix_ = source.structure_prefix_;
  kind_ = source.kind_;

  source.ForgetDirectories();
  source.LeaveSource();
  source.UseOwnStreams(NewSpillingStream(), NewSpillingStream());
  source.own_read_only_source_.reset();
  source.read_only_ = false;
  source.tags_.Clear();
  source.structure_name_.clear();
  // Run after defs_ has been moved away, so the source's field tables no longer describe the
  // fields it gave up.
  source.RebuildFieldTables();
  source.count_ = 0;
  source.current_ = -1;
  source.append_pending_ = false;
  source.append_position_ = 0;
  source.data_changed_ = true;

  RebuildFieldTables();
  Changed();
  current_ = -1;
  Refresh();
}

}  // namespace qel
