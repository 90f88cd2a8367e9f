// Sorting, searching and filtering of a recordset. None of them moves row bytes: sorting
// and filtering write a new row directory, searching compares byte keys built from the
// rows' buffers.
//
// Sort key record, one per row, fixed size for a field list:
//   the row's 8-byte directory entry, then per key field: null byte (1 null), data_size
//   bytes of the field's buffer (a text ends in a zero byte)
// The records go through the external record sort (stream/fixed_rec_sort.h), which spills
// to temporary files when they outgrow memory, so the sort is stable.
//
// Search key, fixed size for a field list: per key field its data_size bytes, a terminator
// byte 0 and a null byte.
#include <algorithm>
#include <cstring>

#include "foundation/little_endian.h"
#include "foundation/text_compare.h"
#include "foundation/trimmed.h"
#include "recordset/recordset.h"
#include "recordset/sort_key.h"
#include "recordset/variant_convert.h"
#include "stream/buffered_temp_stream.h"
#include "stream/fixed_rec_sort.h"
#include "stream/stream_functions.h"

namespace qel {

namespace {

// Key records above this many bytes are kept in a spilling stream instead of memory.
constexpr int64_t kInMemoryKeys = 1048575;
constexpr int32_t kSortBuffer = 8192;
constexpr int32_t kEntriesPerPiece = 8192;
// The match is exact and lower case with one leading space, so "Name DESC" is not taken as
// descending but looked up whole as a field name.
constexpr std::string_view kDescending = " desc";

int32_t Sign(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Zero-terminated texts of at most `size` bytes, ASCII letters without case.
int32_t CompareKeyText(const char* a, const char* b, int32_t size) {
  // A size of 0 compares nothing and gives 0, which is how two non-null long texts come out equal
  // in a sort.
  for (int32_t i = 0; i < size; ++i) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[i]);
    // Letters are folded to upper case, so '_' (95) sorts after 'a' (folded to 65).
    if (ca >= 'a' && ca <= 'z') ca = static_cast<unsigned char>(ca - 32);
    if (cb >= 'a' && cb <= 'z') cb = static_cast<unsigned char>(cb - 32);
    if (ca != cb) return ca < cb ? -1 : 1;
    // Both bytes are equal here, so one zero means both texts ended. Bytes behind the terminator
    // never influence the order.
    if (ca == 0) return 0;
  }
  return 0;
}

double KeyDouble(const char* bytes) {
  double value;
  // Copied rather than cast, because key values are not aligned: the first field's null byte sits
  // at offset 8, so its value starts at offset 9.
  std::memcpy(&value, bytes, 8);
  return value;
}

int32_t KeyInt(const char* bytes) {
  return LoadInt32(bytes);
}

bool SortableLetter(char letter) {
  return std::string_view("N+MABDHT").find(letter) != std::string_view::npos;
}

// The bytes of a field's buffer that a key holds: a short text up to its zero byte and
// at most data_size - 1 bytes, anything else its first data_size bytes.
std::string_view KeyBytes(const TFieldInfo& field, const std::string& buffer, int32_t data_size) {
  std::string_view bytes(buffer);
  if (field.kind == TFieldKind::kShortText) {
    // find gives npos when there is no zero byte, and min turns that into the whole buffer.
    bytes = bytes.substr(0, std::min(bytes.find('\0'), bytes.size()));
    // One byte is left for the terminator: with data_size 5, "abcdef" contributes "abcd".
    return bytes.substr(0, static_cast<size_t>(std::max(data_size - 1, 0)));
  }
  return bytes.substr(0, static_cast<size_t>(data_size));
}

// Adapts CompareSortKeys to the record sort's callback. The context is the layout that Order
// passes to Sort, so the layout has to outlive that call.
int CompareKeyRecords(void* context, const char* a, const char* b) {
  return CompareSortKeys(*static_cast<const TSortLayout*>(context), a, b);
}

}  // namespace

// The first key field that differs decides. A result of 0 means equal in every part, and the
// stable sort then leaves the two rows in their present order.
int CompareSortKeys(const TSortLayout& layout, const char* a, const char* b) {
  for (const TSortPart& part : layout.parts) {
    const char* pa = a + part.offset;
    const char* pb = b + part.offset;
    const bool null_a = pa[0] != 0;
    const bool null_b = pb[0] != 0;
    if (null_a || null_b) {
      if (null_a && null_b) continue;
      // With kLowest a null counts as smaller than any value, so the direction applies to it:
      // nulls come first ascending and last descending. With kFirst and kLast the next line
      // ignores the direction, and nulls keep their end of the result either way.
      if (layout.nulls == TNullsOrder::kLowest) return (null_a ? -1 : 1) * part.direction;
      return null_a == (layout.nulls == TNullsOrder::kFirst) ? -1 : 1;
    }
    ++pa;
    ++pb;
    int32_t order = 0;
    switch (part.kind) {
      case TFieldKind::kInteger: {
        const int32_t ia = KeyInt(pa);
        const int32_t ib = KeyInt(pb);
        order = ia < ib ? -1 : (ia > ib ? 1 : 0);
        break;
      }
      case TFieldKind::kShortText:
      case TFieldKind::kBlob:
        order = CompareKeyText(pa, pb, part.data_size);
        break;
      case TFieldKind::kBoolean: {
        // A non-zero value in either of the first two bytes counts as true, and true sorts before
        // false in ascending order.
        const bool ta = pa[0] != 0 || pa[1] != 0;
        const bool tb = pb[0] != 0 || pb[1] != 0;
        order = ta == tb ? 0 : (ta ? -1 : 1);
        break;
      }
      default:  // doubles, money and the three date kinds, read as doubles
        order = Sign(KeyDouble(pa), KeyDouble(pb));
        break;
    }
    if (order != 0) return order * part.direction;
  }
  return 0;
}

// --- Sorting ---

TSortLayout TqelRecordset::SortLayoutOf(const std::vector<std::string>& fields,
                                        TNullsOrder nulls) const {
  // Each part begins where the record ended so far. After the 8-byte directory entry, a 4-byte
  // integer gets offset 8 and a text of data_size 21 gets offset 13, which makes records of 35
  // bytes. BuildSortKey and CompareSortKeys both rely on these offsets.
  TSortLayout layout;
  layout.nulls = nulls;
  for (const std::string& entry : fields) {
    std::string name = entry;
    int32_t direction = 1;
    if (name.size() >= kDescending.size() &&
        name.compare(name.size() - kDescending.size(), kDescending.size(), kDescending) == 0) {
      name.resize(name.size() - kDescending.size());
      direction = -1;
    }
    const std::string trimmed = Trimmed(name);
    const int32_t index = GetFieldIndex(trimmed);
    if (index < 0) throw Exception("Field to order " + trimmed + " not found");
    const TFieldInfo& field = fields_[static_cast<size_t>(index)];
    if (!SortableLetter(field.letter)) {
      throw Exception("Unsuported field type in qelStream.TqelRecordset.Order " +
                               std::string(1, field.letter));
    }
    TSortPart part;
    part.field = index;
    part.direction = direction;
    part.offset = layout.record_size;
    // A long text has no bytes in its key: only null against not null orders it.
    part.data_size = field.kind == TFieldKind::kBlob ? 0 : field.data_size;
    part.kind = field.kind;
    layout.parts.push_back(part);
    layout.record_size += 1 + part.data_size;
  }
  return layout;
}

// Works on the current row, so the caller must call SetRecNo first. The record string is reused
// between rows to spare allocations.
void TqelRecordset::BuildSortKey(const TSortLayout& layout, std::string& record) {
  // Zero filling clears what the previous row left behind and pads values shorter than their slot.
  record.assign(static_cast<size_t>(layout.record_size), '\0');
  EnsureLoaded();
  // Calculated fields get their values before any null flag or buffer is read below.
  for (const TSortPart& part : layout.parts) ComputeIfCalculated(part.field);
  // The directory entry travels with the key. After sorting it is all that WriteDirectoryFromKeys
  // needs to find the row again.
  StoreInt32(record.data(), current_entry_.offset);
  StoreInt32(record.data() + 4, current_entry_.length);
  for (const TSortPart& part : layout.parts) {
    char* at = record.data() + part.offset;
    if (row_.nulls.Get(part.field)) {
      at[0] = 1;
      continue;
    }
    const TFieldInfo& field = fields_[static_cast<size_t>(part.field)];
    const std::string_view bytes =
        KeyBytes(field, row_.buffers[static_cast<size_t>(part.field)], part.data_size);
    bytes.copy(at + 1, bytes.size());
    // The value occupies at[1] to at[data_size], so this index is its last byte. It keeps the text
    // terminated inside its slot.
    if (part.data_size > 0 && field.letter == 'A') at[part.data_size] = 0;
  }
}

void TqelRecordset::Order(const std::vector<std::string>& fields, bool compare_rows) {
  Order(fields, compare_rows ? TNullsOrder::kFirst : TNullsOrder::kLast);
}

void TqelRecordset::Order(const std::vector<std::string>& fields, TNullsOrder nulls) {
  // Pending changes are posted first so that the keys see them. Temporary indexes are dropped
  // because they map keys to row numbers, which sorting changes.
  Post();
  ClearIndexes();
  // The layout is built before the row count is looked at, so an unknown or unsortable field
  // raises even on an empty recordset.
  TSortLayout layout = SortLayoutOf(fields, nulls);
  if (count_ < 2 || layout.parts.empty()) {
    order_ = fields;
    return;
  }

  // Key records, one per row in the current order.
  std::unique_ptr<TStream> keys;
  // Multiplied in 64 bits: 3,000,000 rows with 1,000-byte records make 3,000,000,000, beyond an
  // int32.
  const int64_t key_bytes = int64_t{count_} * layout.record_size;
  if (key_bytes > kInMemoryKeys) {
    auto spilling = std::make_unique<TqelBufferedTempStream>(kSortBuffer);
    spilling->SetBufferSize(static_cast<int32_t>(
        std::min<int64_t>(data_->Size() / 100, TqelBufferedStream::kMaxRequestedBufferSize)));
    keys = std::move(spilling);
  } else {
    keys = std::make_unique<TMemoryStream>();
  }
  // Building keys moves the current row, so its number is put back afterwards. It is the number
  // that is kept, not the record: after the sort another record may stand there.
  const int32_t kept_row = current_;
  {
    std::string record;
    std::string piece;
    for (int32_t row = 0; row < count_; ++row) {
      SetRecNo(row);
      BuildSortKey(layout, record);
      piece += record;
      // Records are gathered into pieces of at least 64 KB to save stream writes. The remainder is
      // written after the loop.
      if (piece.size() >= 65536) {
        keys->WriteBuffer(piece.data(), static_cast<int64_t>(piece.size()));
        piece.clear();
      }
    }
    keys->WriteBuffer(piece.data(), static_cast<int64_t>(piece.size()));
  }
  SetRecNo(kept_row);

  TFixRecSort sorter(layout.record_size);
  std::unique_ptr<TStream> sorted = sorter.Sort(*keys, &CompareKeyRecords, &layout);
  // The key stream is released before the directory is rewritten, so the sorted stream must not
  // depend on it.
  keys.reset();
  WriteDirectoryFromKeys(*sorted, layout.record_size);
  order_ = fields;
  // The loaded buffers belong to the record that held this row number before the sort, so the row
  // has to be read again.
  row_loaded_ = false;
  Refresh();
}

// Overwrites the directory in place with the first 8 bytes of each sorted record. With 35-byte
// records, the third record of a piece supplies bytes 70 to 77. The number of entries stays at
// count_, so the stream needs no resizing.
void TqelRecordset::WriteDirectoryFromKeys(TStream& sorted, int32_t record_size) {
  std::string records;
  std::string entries;
  sorted.Seek(0, SeekOrigin::kBeginning);
  directory_->Seek(0, SeekOrigin::kBeginning);
  for (int32_t done = 0; done < count_;) {
    const int32_t n = std::min(kEntriesPerPiece, count_ - done);
    records.resize(static_cast<size_t>(n) * static_cast<size_t>(record_size));
    sorted.ReadBuffer(records.data(), static_cast<int64_t>(records.size()));
    entries.clear();
    for (int32_t k = 0; k < n; ++k) {
      entries.append(records, static_cast<size_t>(k) * static_cast<size_t>(record_size), 8);
    }
    directory_->WriteBuffer(entries.data(), static_cast<int64_t>(entries.size()));
    done += n;
  }
}

// --- Searching ---

namespace {

struct TSearchLayout {
  TFieldIdxInfoArray parts;
  int32_t key_length = 0;
};

}  // namespace

// Locate and BuildIndex must get identical bytes for identical values, so the key is zero filled
// before anything is copied. For a field of data_size 4 at offset 0, the value takes bytes 0 to 3,
// the terminator byte 4 and the null byte 5; the next field starts at 6.
void TqelRecordset::BuildRowKey(const TFieldIdxInfoArray& layout, int32_t key_length,
                                std::string& key) {
  key.assign(static_cast<size_t>(key_length), '\0');
  EnsureLoaded();
  for (const TFieldIdxInfo& part : layout) ComputeIfCalculated(part.field);
  for (const TFieldIdxInfo& part : layout) {
    char* at = key.data() + part.offset;
    if (row_.nulls.Get(part.field)) {
      // The value bytes stay zero for a null, and only this byte tells it from an integer 0.
      at[part.data_size + 1] = 1;
      continue;
    }
    const TFieldInfo& field = fields_[static_cast<size_t>(part.field)];
    const std::string_view bytes =
        KeyBytes(field, row_.buffers[static_cast<size_t>(part.field)], part.data_size);
    bytes.copy(at, bytes.size());
  }
}

namespace {

// Names are looked up as given, without the trimming and the " desc" suffix that SortLayoutOf
// handles.
TSearchLayout SearchLayoutOf(TqelRecordset& recordset, const std::vector<std::string>& names) {
  TSearchLayout layout;
  for (const std::string& name : names) {
    const int32_t index = recordset.GetFieldIndex(name);
    if (index < 0) throw Exception("Field " + name + " not found");
    const TFieldInfo& field = recordset.GetFieldInfo(index);
    if (field.kind == TFieldKind::kBlob) throw Exception("Can not index a blob field.");
    TFieldIdxInfo part;
    part.field = index;
    part.offset = layout.key_length;
    part.data_size = field.data_size;
    part.text = field.letter == 'A' || field.letter == 'I';
    layout.parts.push_back(part);
    layout.key_length += field.data_size + 2;
  }
  return layout;
}

}  // namespace

// Moves to the first matching row when scanning and returns true. When nothing matches, the
// current row number stays as it was.
bool TqelRecordset::Locate(const std::vector<std::string>& fields, int32_t count,
                           const std::vector<Variant>& values, bool use_index) {
  Post();
  if (count_ == 0) return false;
  // The shortest of fields, values and count wins, and a negative count sets no limit: three
  // fields with two values and count -1 search on two fields.
  size_t used = std::min(fields.size(), values.size());
  if (count >= 0) used = std::min(used, static_cast<size_t>(count));
  const std::vector<std::string> names(fields.begin(), fields.begin() + static_cast<long>(used));

  TqelRecordsetIndex* index = use_index ? &GetIndex(names, true, false) : nullptr;
  TSearchLayout layout;
  if (index) {
    layout.parts = index->Layout();
    layout.key_length = index->KeyLength();
  } else {
    layout = SearchLayoutOf(*this, names);
  }

  // The search key, in the order of the layout's fields.
  std::string search(static_cast<size_t>(layout.key_length), '\0');
  // Values are matched to parts by field number, because a reused index may hold the fields in
  // another order than the caller named them.
  for (const TFieldIdxInfo& part : layout.parts) {
    size_t k = 0;
    while (k < names.size() && GetFieldIndex(names[k]) != part.field) ++k;
    const Variant& value = k < names.size() ? values[k] : values.front();
    char* at = search.data() + part.offset;
    // An empty string is searched as null, so it finds rows where the field is null.
    if (VarIsEmptyOrNull(value) || (value.IsString() && value.AsString().empty())) {
      at[part.data_size + 1] = 1;
      continue;
    }
    const TFieldInfo& field = fields_[static_cast<size_t>(part.field)];
    std::string bytes;
    try {
      if (field.kind == TFieldKind::kInteger) {
        AppendInt32(bytes, VarToInteger(value));
      } else {
        bytes = FieldValueBytes(part.field, value, false);
      }
    } catch (const std::exception&) {
      throw Exception("Error trying to write field " + field.name + " at " +
                               structure_name_ + " to " + std::string(1, field.letter));
    }
    // The same cut as in BuildRowKey: a search text too long for the field is shortened just as a
    // row's text is.
    const std::string_view key = KeyBytes(field, bytes, part.data_size);
    key.copy(at, key.size());
  }

  if (index) {
    int32_t row = -1;
    if (!index->FindRow(search, row)) return false;
    SetRecNo(row);
    return true;
  }
  const int32_t kept_row = current_;
  std::string key;
  for (int32_t row = 0; row < count_; ++row) {
    SetRecNo(row);
    BuildRowKey(layout.parts, layout.key_length, key);
    if (key.size() != search.size()) {
      throw Exception("Search hash is not compatible with fields");
    }
    // Without an index the bytes must be identical, so text matches with case, unlike in sorting.
    // The recordset is left on the row found.
    if (key == search) return true;
  }
  SetRecNo(kept_row);
  return false;
}

// An existing index that covers the fields is reused and keeps its own temporary flag; the
// argument counts only for a new one. Indexes are held by pointer, so the returned reference
// survives growth of the list but not removal of that index.
TqelRecordsetIndex& TqelRecordset::GetIndex(const std::vector<std::string>& fields, bool temporary,
                                            bool rebuild) {
  for (const auto& index : indexes_) {
    if (!index->Covers(fields)) continue;
    if (rebuild) BuildIndex(*index);
    return *index;
  }
  const TSearchLayout layout = SearchLayoutOf(*this, fields);
  auto index = std::make_unique<TqelRecordsetIndex>(std::max(count_, 50));
  index->SetLayout(fields, layout.parts, layout.key_length);
  index->SetTemporary(temporary);
  // Filled before it joins the list, so a failure while reading rows leaves no half-built index
  // behind.
  BuildIndex(*index);
  indexes_.push_back(std::move(index));
  return *indexes_.back();
}

// Reads every row through SetRecNo and then returns to the row number it started from. The stored
// row numbers hold only while the directory keeps its order.
void TqelRecordset::BuildIndex(TqelRecordsetIndex& index) {
  Post();
  index.SetCapacity(std::max(count_, 50));
  index.Clear();
  const int32_t kept_row = current_;
  std::string key;
  for (int32_t row = 0; row < count_; ++row) {
    SetRecNo(row);
    BuildRowKey(index.Layout(), index.KeyLength(), key);
    index.AddRow(key, row);
  }
  SetRecNo(kept_row);
}

void TqelRecordset::ClearIndexes() {
  if (indexes_.empty()) return;
  indexes_.erase(std::remove_if(indexes_.begin(), indexes_.end(),
                                [](const auto& index) { return index->Temporary(); }),
                 indexes_.end());
}

// --- Filtering ---

void TqelRecordset::FilterRows(bool restore_first, const TRowPredicate& predicate) {
  // With restore_first the predicate sees all rows; without it, only those that passed earlier
  // filters, so filters applied one after another combine as "and".
  Post();
  ClearIndexes();
  if (restore_first) RestoreUnfiltered();
  // The new directory is written aside, so a predicate that throws leaves the present one in use.
  auto filtered = std::make_unique<TqelStream>(std::make_unique<TqelBufferedTempStream>(kSortBuffer));
  const int32_t kept_row = current_;
  try {
    std::string entries;
    for (int32_t row = 0; row < count_; ++row) {
      SetRecNo(row);
      if (!predicate(*this)) continue;
      // The predicate need not have read the row, and current_entry_ must belong to it before it
      // is copied.
      EnsureLoaded();
      AppendInt32(entries, current_entry_.offset);
      AppendInt32(entries, current_entry_.length);
      if (entries.size() >= 65536) {
        filtered->WriteBuffer(entries.data(), static_cast<int64_t>(entries.size()));
        entries.clear();
      }
    }
    filtered->WriteBuffer(entries.data(), static_cast<int64_t>(entries.size()));
  } catch (...) {
    SetRecNo(kept_row);
    throw;
  }
  // A narrowing filter keeps the directory of all rows aside, not the first filter's, so
  // that taking the filters off shows every row again.
  if (!unfiltered_) unfiltered_ = std::move(directory_);
  directory_ = std::move(filtered);
  // The old row number may lie beyond the end of the shorter directory.
  current_ = 0;
  row_loaded_ = false;
  Refresh();
}

void TqelRecordset::RestoreUnfiltered() {
  if (!unfiltered_) return;
  Post();
  ClearIndexes();
  // The move leaves unfiltered_ null, which marks the recordset as unfiltered, and frees the
  // filtered directory.
  directory_ = std::move(unfiltered_);
  row_loaded_ = false;
  Refresh();
}

// The kept unfiltered directory follows the changes made through the filtered one, so
// that taking the filter off shows every row as it is now.
void TqelRecordset::KeptDirectoryAppend(TDirectoryEntry entry) {
  if (!unfiltered_) return;
  char bytes[8];
  StoreInt32(bytes, entry.offset);
  StoreInt32(bytes + 4, entry.length);
  // Rounds down to a whole entry: at a size of 27 bytes the new entry goes to offset 24.
  unfiltered_->Seek(unfiltered_->Size() / 8 * 8, SeekOrigin::kBeginning);
  unfiltered_->WriteBuffer(bytes, 8);
}

namespace {

// Row number of the entry in a directory stream, or -1.
int64_t FindEntry(TStream& directory, int32_t offset, int32_t length) {
  const int64_t count = directory.Size() / 8;
  std::string block;
  for (int64_t first = 0; first < count; first += kEntriesPerPiece) {
    const int64_t n = std::min<int64_t>(kEntriesPerPiece, count - first);
    block.resize(static_cast<size_t>(n) * 8);
    directory.Seek(first * 8, SeekOrigin::kBeginning);
    directory.ReadBuffer(block.data(), static_cast<int64_t>(block.size()));
    for (int64_t k = 0; k < n; ++k) {
      if (ReadInt32(block.data() + k * 8) == offset && ReadInt32(block.data() + k * 8 + 4) == length)
        return first + k;
    }
  }
  return -1;
}

}  // namespace

// The entry is overwritten where it stands, so the row keeps its place in the unfiltered order. An
// entry that is not found changes nothing.
void TqelRecordset::KeptDirectoryReplace(TDirectoryEntry old_entry, TDirectoryEntry new_entry) {
  if (!unfiltered_) return;
  const int64_t row = FindEntry(*unfiltered_, old_entry.offset, old_entry.length);
  if (row < 0) return;
  std::string bytes;
  AppendInt32(bytes, new_entry.offset);
  AppendInt32(bytes, new_entry.length);
  unfiltered_->Seek(row * 8, SeekOrigin::kBeginning);
  unfiltered_->WriteBuffer(bytes.data(), 8);
}

void TqelRecordset::KeptDirectoryRemove(TDirectoryEntry entry) {
  if (!unfiltered_) return;
  const int64_t row = FindEntry(*unfiltered_, entry.offset, entry.length);
  if (row < 0) return;
  const int64_t size = unfiltered_->Size();
  // The tail is read whole before it is written 8 bytes lower, since the two ranges overlap.
  // Removing row 1 of 5 reads bytes 16 to 39, writes them at 8 and cuts the stream to 32. For the
  // last row the tail is empty and only the cut remains.
  std::string rest(static_cast<size_t>(size - (row + 1) * 8), '\0');
  unfiltered_->Seek((row + 1) * 8, SeekOrigin::kBeginning);
  unfiltered_->ReadBuffer(rest.data(), static_cast<int64_t>(rest.size()));
  unfiltered_->Seek(row * 8, SeekOrigin::kBeginning);
  unfiltered_->WriteBuffer(rest.data(), static_cast<int64_t>(rest.size()));
  unfiltered_->SetSize(size - 8);
}

// Unlike ClearIndexes, this drops the lasting indexes too. The unfiltered directory is discarded,
// not restored, so RestoreUnfiltered does nothing afterwards.
void TqelRecordset::ForgetDirectories() {
  indexes_.clear();
  unfiltered_.reset();
  kept_grouping_.reset();
}

}  // namespace qel
