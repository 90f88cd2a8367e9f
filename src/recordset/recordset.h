// The recordset: the data carrier of the whole system. Method parameters and results,
// rows fetched by the database back ends, script results and dictionary files are all
// recordsets: an ordered list of rows over a list of typed fields.
//
// The rows live in two byte streams that stay in memory while small and spill to private
// temporary files when large: the data stream (the rows one after the other, layout in
// row_codec.h and field_layout.h) and the row directory, one 8-byte entry per row:
//   int32 offset of the row in the data stream, int32 length of the row in bytes
// The directory alone gives the order; an entry with a negative offset or a length
// below 1 is a row with every field null. Only the current row is decoded into memory.
//
// The same two streams are what the stream form carries (recordset_stream.cpp):
//   [int32 total length, flag 0x02] version 1 (1 byte), flags (1 byte),
//   int32 t + tag bag form, [int32 d + definitions, flag 0x01],
//   then either int32 n + data stream and int32 m + directory,
//   or two int32 zeros (flag 0x20: no rows),
//   or two uint16-length file names of spill files (flag 0x08, same machine only).
//
// Several recordsets may share one data stream (CopyFrom with share): every change of
// the stream first gives the other recordsets a private copy, so none sees another's
// change. A recordset is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/byte_stream.h"
#include "foundation/component_interfaces.h"
#include "foundation/exception.h"
#include "foundation/variant.h"
#include "recordset/field_layout.h"
#include "recordset/recordset_index.h"
#include "stream/qel_stream.h"
#include "recordset/row_codec.h"
#include "recordset/symbol_defs.h"
#include "recordset/var_data.h"
#include "recordset/tag_bag.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EqelRecordsetError, Exception);

class IqelData;
class TCustomAggregateFunction;
class TCalcEngine;
class TExprParser;
class TExprFunc;
struct TOLAPDef;
struct TSortLayout;
enum class TNullsOrder : uint8_t;

enum class TStructureKind : uint8_t { kParameters, kResultFields };

// Where a stream form comes from. Only the local channel between the master and its
// workers may hand rows over as spill-file names (flag 0x08); everything else (peers on
// the network, files, caches) is kUntrusted and such a form is refused.
enum class TFormSource : uint8_t { kUntrusted, kLocalWorkerChannel };

// Flags byte of the stream form.
namespace recordset_flags {
inline constexpr uint8_t kDefinitions = 0x01;
inline constexpr uint8_t kTotalLength = 0x02;
inline constexpr uint8_t kFileNames = 0x08;
inline constexpr uint8_t kFullDefinitions = 0x10;
inline constexpr uint8_t kNoRows = 0x20;
inline constexpr uint8_t kGroups = 0x40;
}  // namespace recordset_flags

class TqelRecordset {
 public:
  static constexpr int32_t kMaxFields = 2016;
  static constexpr uint8_t kFormatVersion = 1;

  // Called with the recordset, the percentage (0-100) and the context given with it.
  using TProgressHandler =
      std::function<void(TqelRecordset& sender, int32_t percent, void* context)>;
  using TChangeHandler = std::function<void(TqelRecordset& sender)>;
  using TCloseHandler = std::function<void(void* context, TqelRecordset& sender)>;

  // The usual recordset: both streams in memory until they outgrow 8192 bytes, then in
  // spill files.
  explicit TqelRecordset(TStructureKind kind = TStructureKind::kResultFields);
  // Over a data stream it owns; the directory is a new in-memory stream.
  TqelRecordset(std::unique_ptr<TStream> data, TStructureKind kind);
  // Applies the structure text when given. Mode 1 opens the named file read-only as a saved
  // recordset. Otherwise, with a file name, the data stream lives in that file and the
  // directory in the same name with the extension ".fdx", both deleted when closed; without
  // one, this is the usual recordset.
  TqelRecordset(const std::string& file_name, std::string_view structure, int32_t mode,
                TStructureKind kind);
  // A read-only view of a stream form held in a stream the caller keeps (OpenReadOnly).
  static std::unique_ptr<TqelRecordset> CreateOnStream(
      TStream& stream, TFormSource source = TFormSource::kUntrusted);
  // Whether the stream form that starts at the stream's position brings definitions of its
  // own (which LoadFromStream with accept_definitions installs); the position is kept. A
  // form too short to tell answers false.
  static bool FormBringsDefinitions(TStream& stream);
  // Calls the close handlers, gives recordsets sharing the data a private copy, and leaves
  // the recordset whose data this one shares.
  virtual ~TqelRecordset();
  TqelRecordset(const TqelRecordset&) = delete;
  TqelRecordset& operator=(const TqelRecordset&) = delete;

  // --- Structure ---

  // "prefix:library.object.method". The prefix is kept apart; a different name clears the
  // recordset and takes the interface's result fields or parameters (by the structure
  // kind) from the contract registry; an empty name leaves no definitions.
  virtual void SetStructure(std::string_view text);
  // Clears rows and tags and takes the definitions (kind 1 makes a parameter recordset);
  // fields with an expression become calculated fields, flagged as AddCalcField's are.
  // Raises EqelRecordsetError for more than kMaxFields fields and for an expression that
  // does not parse, before anything changes.
  void SetFieldDefs(std::unique_ptr<TQELSymbolDefs> defs);
  void SetFieldDefsCopy(const TQELCustomSymbolDefs& defs);
  // Null before any structure.
  TQELSymbolDefs* GetFieldDefs() const { return defs_.get(); }
  int32_t GetFieldCount() const { return static_cast<int32_t>(fields_.size()); }
  // Raises "List index out of bounds (n)" outside 0 .. count - 1.
  TQELSymbolDef& GetFieldDef(int32_t index) const;
  const TFieldInfo& GetFieldInfo(int32_t index) const;
  // -1 when absent; names compare without case.
  int32_t GetFieldIndex(std::string_view name) const;
  const std::string& GetStructureName() const { return structure_name_; }
  const std::string& GetStructurePrefix() const { return structure_prefix_; }
  TStructureKind GetStructureKind() const { return kind_; }

  // --- Cursor ---

  int32_t GetRecordCount() const { return count_; }
  // 0-based; -1 when there is none.
  int32_t GetRecNo() const { return current_; }
  virtual bool GetEof();
  // Posts a pending new row first. No bounds are checked: past either end the cursor
  // reads as end of data and the row as all null.
  virtual void SetRecNo(int32_t row);
  virtual void First();
  virtual void Last();
  virtual void Next();
  virtual void Prior();
  // Recounts the rows from the directory, keeps the cursor inside them (the first row when
  // none was current) and recomputes where the next row goes.
  virtual void Refresh();
  // Clears the error state and refreshes.
  virtual void Execute();
  // Calls the change handler.
  virtual void Changed();
  virtual void Cancel() {}
  virtual int32_t QueryState() { return 0; }
  virtual void SetName(std::string_view name) { name_ = name; }
  const std::string& GetName() const { return name_; }
  virtual void SetAsync(bool async) { async_ = async; }
  bool GetAsync() const { return async_; }

  // --- Reading the current row ---

  // The field's bytes (field_layout.h; a short text with a zero byte after it, a blob not
  // read with the row empty). Each read decodes the row first when needed and raises
  // EqelRecordsetError "EOF error trying to read a <structure> recordset" for a malformed
  // row.
  const std::string& GetFieldData(int32_t index);
  bool IsFieldNull(int32_t index);
  // Unassigned for a null field and for a blob not read with the row.
  Variant GetFieldValue(int32_t index);
  // Raises "Não existe um campo chamado "<name>" em <structure>".
  Variant GetFieldValueByName(std::string_view name);
  // The value of a field's bytes: integer, double, Boolean, date (days from 1899-12-30),
  // currency (four decimals), text up to its first zero byte, blob bytes (unassigned when
  // empty); unassigned for other letters. Raises EConvertError for a date-time that is no
  // time stamp.
  static Variant FieldDataToVariant(const TFieldInfo& field, std::string_view data);
  // The variant type that stands for a field's value.
  static VarType FieldDefVarType(char letter, int32_t size, int32_t decimals);
  // For a blob of the current row not read with it: the data-stream position of its 4-byte
  // length; -1 otherwise.
  int64_t GetBlobPosition(int32_t index);

  // --- Changing rows ---

  // Starts a new row with every field null, unless one is pending.
  void Append();
  // Writes a pending new row that was changed.
  void Post();
  // Whether the current row (a new one or an existing one) holds changes not written yet.
  bool RowModified() const { return row_modified_; }
  bool AppendPending() const { return append_pending_; }
  // Empty, null and empty text make the field null; N fields convert the value to their
  // number, others take what the field's value writer makes of it. Raises the conversion
  // errors; the row stays as it was.
  void StoreFieldValue(int32_t index, const Variant& value);
  void SetFieldValue(int32_t index, const Variant& value) { StoreFieldValue(index, value); }
  void SetFieldValueByName(std::string_view name, const Variant& value);
  // As StoreFieldValue, but text and binary fields take interfaces (a stream's content)
  // and any other value as its text, and R fields take a data cursor, a stream or a text
  // holding a stream form, converted to the field's record structure. Raises "Field index
  // out of bounds (<i>) in TqelRecordset.WriteField at <structure>".
  void WriteField(int32_t index, const Variant& value);
  // An R (or blob) field takes a recordset as its nested value.
  void WriteFieldRecordset(int32_t index, TqelRecordset& value);
  void SetFieldNull(int32_t index);
  // The buffer becomes the bytes; the field is null exactly when they are empty.
  void SetFieldData(int32_t index, std::string_view data);
  // The whole content of a stream becomes the field (not null, even when empty): the
  // operating system's stream interface (IOleStream) or the component layer's IStream.
  // Raises "Unsuported interface at qelStream.VarToData." for any other object.
  void SetBlobFromStream(int32_t index, IUnknown* stream);
  // The whole content of either stream interface; false for any other object.
  static bool ReadStreamInterface(IUnknown* object, std::string& content);
  // Writes a complete new row from the values in field order; a field without a value,
  // or with an empty or null one, is null. Raises "Error trying to write field <name> at
  // <structure> to <letter>" and writes nothing when a value does not fit its field.
  void AppendValues(const std::vector<Variant>& values);
  // The same for values as they cross the server-object interfaces, taken as
  // RecordsetValueOf takes them: numbers and texts are encoded straight into the row
  // image, reused from row to row; other values go through their Variant.
  void AppendVarDataValues(std::span<const VarData> values);
  // The same for values the caller keeps as they crossed (their references stay the
  // caller's).
  void AppendVarDataValues(std::span<const TqelVarData> values);
  // Rewrites the current row (when loaded) from its buffers.
  void UpdateRow();
  // Removes the current row.
  void DeleteRow();
  // Empties rows and tags.
  void ClearData();
  // ClearData, then Append.
  void Reset();

  // --- Sharing and taking over data ---

  // Copies the source's tags, directory and, with definitions, its field definitions; the
  // data stream is copied or, with share, used in place until either side changes it.
  void CopyFrom(TqelRecordset& source, bool share, bool with_definitions);
  // Gives every recordset that shares this one's data stream a private copy.
  void DetachDependents();
  // Adds a field for each of the source's definitions whose name this recordset lacks,
  // null in every row, after the fields it has; rows, tags, name and the current row stay.
  // Answers whether any field was added.
  bool AddAbsentFields(const TQELCustomSymbolDefs& source);
  // Gives each field that the declared definitions type as a number, a Boolean or a date,
  // and that this recordset holds as another kind (a client's text), the declared
  // definition, its values read by it (DeclaredValue); a value it cannot read exactly
  // raises EConvertError naming the field, and nothing changes. Answers whether any did.
  bool RetypeFields(const TQELCustomSymbolDefs& declared);
  // Takes over the source's streams, tags and definitions; the source is left empty,
  // without definitions. Raises EqelRecordsetError "Invalid source in TqelRecordset.Get"
  // when the source has no definitions.
  void Get(TqelRecordset& source);

  // --- Stream form (recordset_stream.cpp) ---

  // Flags 0: the flags of the last form read, without 0x02, 0x04, 0x08 and 0x20.
  void SaveToStream(TStream& stream, uint8_t flags);
  // Reads a form starting at its version byte. Raises EqelRecordsetError "Unsupported
  // recordset version" for a version above 1, "Stream copy error at
  // qelStreams.CopyStreams" for a block longer than the stream, and refuses a file-name
  // form unless source is the local worker channel and the names are this system's own
  // spill files. accept_definitions lets a definitions block replace definitions the
  // recordset already has.
  void LoadFromStream(TStream& stream, bool accept_definitions,
                      TFormSource source = TFormSource::kUntrusted);
  // Makes the recordset a read-only view of a form in a stream the caller keeps, without
  // copying the rows. The stream is left just after the form.
  void OpenReadOnly(TStream& stream, TFormSource source = TFormSource::kUntrusted);
  // The form without definitions (flags 0 less 0x01).
  virtual std::string SaveToString();
  // The form with compact definitions (flags 0x11).
  std::string SaveToStringWithDefs();
  // Empties the rows; a non-empty text is then read with definitions accepted.
  virtual void LoadFromString(std::string_view bytes);
  // When the form's structure name or definition version differ from those of the
  // structure, the rows are copied by field name into a form of that structure.
  static std::string ConvertRecordsetString(std::string_view form, std::string_view structure);

  uint8_t GetFormatFlags() const { return format_flags_; }
  void SetFormatFlags(uint8_t flags) { format_flags_ = flags; }
  bool IsReadOnly() const { return read_only_; }

  // --- Sorting, searching and filtering (recordset_sort.cpp) ---

  // Sorts the rows (their directory; no row bytes move) by the fields, each name optionally
  // followed by " desc". Nulls sort last, or first with compare_rows (the order the output
  // and the grouping use). Equal keys keep their order. Raises "Field to order <name> not
  // found" and "Unsuported field type in qelStream.TqelRecordset.Order <letter>" for types
  // other than N + M A B D H T; a failed sort leaves the order as it was.
  void Order(const std::vector<std::string>& fields, bool compare_rows = false);
  // The same with nulls where `nulls` puts them (kLowest: as OData orders them).
  void Order(const std::vector<std::string>& fields, TNullsOrder nulls);
  // The list of the last Order.
  const std::vector<std::string>& GetOrder() const { return order_; }
  // Makes current the first row whose first `count` fields (-1: all) hold the values; a
  // null or empty value matches a null field. Texts compare exactly. With use_index the
  // search goes through a hash index on those fields, made and kept as a temporary index
  // when there is none. Raises "Field <name> not found", "Can not index a blob field." and
  // "Error trying to write field <name> at <structure> to <letter>". When nothing matches
  // the cursor stays where it was.
  bool Locate(const std::vector<std::string>& fields, int32_t count,
              const std::vector<Variant>& values, bool use_index);
  // An index over these fields (rebuilt when asked), or a new one kept in the recordset.
  TqelRecordsetIndex& GetIndex(const std::vector<std::string>& fields, bool temporary,
                               bool rebuild);
  // Drops the temporary indexes; every sort, filter and change of the rows does.
  void ClearIndexes();
  int32_t IndexCount() const { return static_cast<int32_t>(indexes_.size()); }

  // Called with the recordset on each row made current; true keeps the row.
  using TRowPredicate = std::function<bool(TqelRecordset& sender)>;
  // Keeps the rows the predicate takes, in a new directory; the directory of all rows is
  // kept for RestoreUnfiltered. Without restore_first a second filter narrows the rows
  // of the first.
  void FilterRows(bool restore_first, const TRowPredicate& predicate);
  // Filters by an expression over the fields; an empty one with restore_first removes the
  // filter.
  void Filter(std::string_view expression, bool restore_first);
  // Puts back the kept directory.
  void RestoreUnfiltered();
  bool IsFiltered() const { return unfiltered_ != nullptr; }

  // --- Grouping and ranking (recordset_group.cpp) ---

  // Groups the rows in place: each entry is a key field or FUNC(field) [as name] with FUNC
  // one of SUM MIN MAX AVG COUNT FIRST LAST NULLDUP (RANK and DRANK act as FIRST; any other
  // name makes a key). One row per distinct key, with the keys and each aggregate in its
  // field's column; other fields null. The rows before are kept for RestoreGrouping.
  // Raises "Field not found in group()" and "Aggregate operations not allowed on
  // non-numeric l_fields: <name>"; a failed grouping leaves the rows as they were.
  void GroupBy(const std::vector<std::string>& list);
  // Puts back the rows the last grouping replaced.
  void RestoreGrouping();
  bool IsGrouped() const { return kept_grouping_ != nullptr; }
  // Computes a ranking field for every row: rows sorted by order_fields (nulls first),
  // the aggregate reset at each change of the partition fields' values and fed the
  // measure's value, its result stored in the target field. An unknown order or partition
  // field makes the target null in every row.
  void ComputeOlapField(int32_t target, std::string_view measure,
                        TCustomAggregateFunction& aggregate,
                        const std::vector<std::string>& partition_fields,
                        const std::vector<std::string>& order_fields);

  // --- Calculated and ranking fields (recordset_calc.cpp) ---

  // Fields whose definitions carry an expression are computed from the other fields of
  // the current row when read (a failing expression reads as null); expressions that are
  // one call of RANK, DRANK or RSUM make ranking fields, computed for all rows by
  // ComputeOlapFields.
  bool GetCalcEnabled() const { return calc_enabled_; }
  void SetCalcEnabled(bool enabled) { calc_enabled_ = enabled; }
  bool HasCalcFields() const { return !calc_fields_.empty(); }
  bool IsCalcField(int32_t index) const;
  bool IsRankingField(int32_t index) const;
  // Adds a field to the definitions and rewrites the rows to hold it; with an expression
  // it is calculated (an expression that does not parse raises EqelRecordsetError).
  void AddCalcField(const TQELSymbolDef& def);
  // Removes the calculated fields that AddCalcField or SetFieldDefs added.
  void ClearCalcFields();
  void ComputeOlapFields();
  // Computes every calculated field of every row and stores the values in the rows.
  void StoreCalcFields();
  // A parser over this recordset's fields: Null semantics, field values as variables,
  // null_to_z, if, min, max, pos and poslowercase as functions.
  void AttachExpressionHandlers(TExprParser& parser);

  // --- Other state ---

  TqelTagBag& Tags() { return tags_; }
  bool GetLoadBlobs() const { return load_blobs_; }
  void SetLoadBlobs(bool load);
  bool GetNoDataShift() const { return no_data_shift_; }
  // Changed rows never move other rows' bytes; rows that grow move to the end.
  void SetNoDataShift(bool no_shift) { no_data_shift_ = no_shift; }
  int32_t GetDefsWriteMode() const { return defs_write_mode_; }
  void SetDefsWriteMode(int32_t mode) { defs_write_mode_ = mode; }
  bool GetKeepCursorAfterDelete() const { return keep_cursor_after_delete_; }
  void SetKeepCursorAfterDelete(bool keep) { keep_cursor_after_delete_ = keep; }
  bool GetError() const { return error_; }
  const std::string& GetErrorMessage() const { return error_message_; }
  void SetError(bool error, std::string_view message);
  // A non-empty message sets the error flag; a set flag stays set.
  void SetErrorMessage(std::string_view message);
  int64_t GetStorageSize();
  // CRC-32 of the whole data stream, cached until the data changes.
  uint32_t GetDataCrc();
  bool HasAuxNames() const { return !aux_names_.empty(); }
  std::vector<std::string>& AuxNames() { return aux_names_; }
  void Lock() {}
  void Unlock() {}

  void SetOnChange(TChangeHandler handler) { on_change_ = std::move(handler); }
  void SetOnProgress(TProgressHandler handler, void* context) {
    on_progress_ = std::move(handler);
    progress_context_ = context;
  }
  // Called once, when the recordset is destroyed.
  void AddCloseHandler(TCloseHandler handler, void* context) {
    close_handlers_.emplace_back(std::move(handler), context);
  }

  // The two streams, for the units that read rows in place (blob streams, sorting).
  TqelStream& DataStream() { return *data_; }
  TqelStream& Directory() { return *directory_; }

 private:
  template <typename Value>
  void AppendRowOfValues(std::span<const Value> values);
  struct TDirectoryEntry {
    int32_t offset = 0;
    int32_t length = 0;
  };

  void Initialize();
  void InstallDefinitions(std::unique_ptr<TQELSymbolDefs> defs);
  void RebuildFieldTables();
  void CheckFieldIndex(int32_t index) const;
  [[noreturn]] void RaiseUnknownField(std::string_view name) const;

  // Storage.
  // In memory up to 8192 bytes, then in a spill file.
  static std::unique_ptr<TqelStream> NewSpillingStream();
  void UseOwnStreams(std::unique_ptr<TqelStream> data, std::unique_ptr<TqelStream> directory);
  void LeaveSource();
  void ShareDataOf(TqelRecordset& owner);
  void TakePrivateData();
  void HandOverDependents();
  void CheckWritable() const;
  void BeginDataChange();
  TDirectoryEntry ReadEntry(int32_t row);
  void WriteEntry(int32_t row, TDirectoryEntry entry);
  int32_t DirectoryCount();
  void RecomputeAppendPosition();
  void ClearRows(bool clear_tags);

  // The current row.
  void EnsureLoaded();
  void LoadRow();
  void PrepareRowChange();
  void SetNullBits(bool null);
  void CommitAppendedRow(const std::string& image, int64_t offset);
  void CheckRowFits(int64_t offset, int64_t length) const;
  void RegisterAppendedRow(int64_t offset, int64_t length);
  void WriteAppendedRow();
  int64_t AppendedRowLength() const;
  void AppendStoredBlob(int32_t index, std::string& image);
  void PlaceUpdatedRow(TDirectoryEntry old_entry, const std::string& image, int64_t& offset);
  void ShiftEntries(int64_t from_offset, int64_t delta, int32_t skip_row);

  // Values of fields.
  std::string FieldValueBytes(int32_t index, const Variant& value, bool length_prefix);
  void AppendFieldValue(int32_t index, const Variant& value, bool length_prefix, std::string& out);
  std::string NestedFormFromData(const TFieldInfo& field, IqelData* source, bool length_prefix);
  std::string NestedFormFromRecordset(const TFieldInfo& field, TqelRecordset& value,
                                      bool length_prefix);
  std::string RecordStructureOf(const TFieldInfo& field) const;
  static void CopyRowsByName(TqelRecordset& from, TqelRecordset& to, bool declared_reading = false);
  // Takes the definitions, its rows copied by name into them (values read by the declared
  // types when asked), with its tags, names and current row.
  void RebuildWith(std::unique_ptr<TQELSymbolDefs> defs, bool declared_reading);
  void CheckShortText(size_t index) const;

  // Stream form helpers (recordset_stream.cpp).
  void ReadFormHead(TStream& stream, bool accept_definitions);
  void ReadTagsBlock(TStream& stream);
  void ReadDefinitionsBlock(TStream& stream, bool accept_definitions);
  void ReadBlockInto(TStream& stream, TStream& destination, int32_t base, int32_t span);
  void OpenNamedStreams(TStream& stream, TFormSource source);
  std::unique_ptr<TStream> WindowOnto(TStream& stream);
  void Progress(int32_t base, int32_t span, int32_t percent);

  // Structure.
  std::unique_ptr<TQELSymbolDefs> defs_;
  std::vector<TFieldInfo> fields_;
  std::string structure_name_;
  std::string structure_prefix_;
  TStructureKind kind_ = TStructureKind::kResultFields;

  // Storage. data_ is the own data stream, or the data stream of source_ when shared.
  std::unique_ptr<TqelStream> own_data_;
  TqelStream* data_ = nullptr;
  std::unique_ptr<TqelStream> directory_;
  TqelRecordset* source_ = nullptr;
  std::vector<TqelRecordset*> dependents_;
  std::unique_ptr<TStream> own_read_only_source_;
  bool read_only_ = false;

  // The cursor and the current row.
  int32_t current_ = -1;
  int32_t count_ = 0;
  TDirectoryEntry current_entry_;
  int64_t append_position_ = 0;
  bool append_pending_ = false;
  bool row_loaded_ = false;
  bool row_modified_ = false;
  TRowBuffers row_;
  std::string scratch_;
  std::string image_;
  bool load_blobs_ = false;

  // Sorting, indexes, filters and grouping.
  struct TKeptGrouping {
    std::unique_ptr<TqelStream> data;
    std::unique_ptr<TqelStream> directory;
    std::unique_ptr<TqelStream> unfiltered;
    std::unique_ptr<TQELSymbolDefs> defs;
  };
  void WriteDirectoryFromKeys(TStream& sorted, int32_t record_size);
  void ForgetDirectories();
  void KeptDirectoryAppend(TDirectoryEntry entry);
  void KeptDirectoryReplace(TDirectoryEntry old_entry, TDirectoryEntry new_entry);
  void KeptDirectoryRemove(TDirectoryEntry entry);
  void BuildRowKey(const TFieldIdxInfoArray& layout, int32_t key_length, std::string& key);
  TSortLayout SortLayoutOf(const std::vector<std::string>& fields, TNullsOrder nulls) const;
  // The current row's sort key record (sort_key.h).
  void BuildSortKey(const TSortLayout& layout, std::string& record);
  void BuildIndex(TqelRecordsetIndex& index);
  void BuildCalculators();
  // Raises EqelRecordsetError naming the field when its expression does not parse.
  static void ParseCalcExpression(TCalcEngine& engine, const TQELSymbolDef& def);
  static void CheckCalcExpressions(const TQELCustomSymbolDefs& defs);
  void InvalidateCalculations();
  void ComputeIfCalculated(int32_t index);
  void PutComputedValue(int32_t index, const Variant& value);
  Variant InvokeRecordsetFunction(TExprFunc& func, const Variant& value);
  std::vector<std::unique_ptr<TCalcEngine>> calculators_;
  std::vector<int32_t> calc_fields_;
  std::vector<TOLAPDef> olap_defs_;
  std::vector<std::string> added_calc_fields_;
  bool calc_enabled_ = true;
  std::vector<std::string> order_;
  std::vector<std::unique_ptr<TqelRecordsetIndex>> indexes_;
  std::unique_ptr<TqelStream> unfiltered_;
  std::unique_ptr<TKeptGrouping> kept_grouping_;

  // Everything else.
  TqelTagBag tags_;
  bool data_changed_ = true;
  uint32_t data_crc_ = 0;
  uint8_t format_flags_ = 0;
  int32_t defs_write_mode_ = 2;
  bool no_data_shift_ = false;
  bool keep_cursor_after_delete_ = true;
  std::string name_;
  bool async_ = false;
  bool error_ = false;
  std::string error_message_;
  std::vector<std::string> aux_names_;
  TChangeHandler on_change_;
  TProgressHandler on_progress_;
  void* progress_context_ = nullptr;
  std::vector<std::pair<TCloseHandler, void*>> close_handlers_;
};

}  // namespace qel
