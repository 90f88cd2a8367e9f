// Flush of TqelOutput: the whole results a method handed over are merged into the output
// recordset row by row, matching fields by name, and the recordset is then grouped and
// sorted as the method and its results asked.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"
#include "foundation/log_files.h"
#include "foundation/trimmed.h"
#include "platform/program.h"
#include "recordset/recordset.h"
#include "recordset/recordset_adapter.h"
#include "recordset/symbol_defs.h"
#include "server/pipeline/field_lists.h"
#include "server/pipeline/output.h"

namespace qel {

namespace {

// Dataset field-type codes a merged source may report.
namespace source_type {
constexpr int32_t kString = 1;
constexpr int32_t kSmallint = 2;
constexpr int32_t kInteger = 3;
constexpr int32_t kBoolean = 5;
constexpr int32_t kFloat = 6;
constexpr int32_t kCurrency = 7;
constexpr int32_t kBCD = 8;
constexpr int32_t kDate = 9;
constexpr int32_t kDateTime = 11;
constexpr int32_t kAutoInc = 14;
constexpr int32_t kBlob = 15;
constexpr int32_t kMemo = 16;
constexpr int32_t kWideString = 24;
constexpr int32_t kLargeint = 25;
constexpr int32_t kDataSet = 29;
constexpr int32_t kOraBlob = 30;
constexpr int32_t kOraClob = 31;
}  // namespace source_type

constexpr int32_t kKeepDecimals = -1;

struct TOutputShape {
  char letter = 0;
  int32_t size = 0;
  int32_t decimals = kKeepDecimals;
};

// The definition an output field gets for a source field of this type; false for types
// the output cannot hold. 64-bit integers (what Firebird answers for COUNT(*) and integer
// sums) are held like the other integers, as a script's copy holds them.
bool OutputShapeOf(int32_t type, int32_t source_size, TOutputShape& shape) {
  switch (type) {
    case source_type::kString:
    case source_type::kWideString:
      shape = {'A', source_size, kKeepDecimals};
      return true;
    case source_type::kSmallint:
    case source_type::kInteger:
    case source_type::kAutoInc:
    case source_type::kLargeint:
      shape = {'N', 8, 0};
      return true;
    case source_type::kBoolean:
      shape = {'B', 0, kKeepDecimals};
      return true;
    case source_type::kFloat:
    case source_type::kBCD:
      shape = {'N', 15, 7};
      return true;
    case source_type::kCurrency:
      shape = {'N', 15, 2};
      return true;
    case source_type::kDate:
      shape = {'D', 10, kKeepDecimals};
      return true;
    case source_type::kDateTime:
      shape = {'H', 10, kKeepDecimals};
      return true;
    case source_type::kBlob:
    case source_type::kOraBlob:
      shape = {'I', 0, kKeepDecimals};
      return true;
    case source_type::kMemo:
    case source_type::kOraClob:
      shape = {'A', 0, kKeepDecimals};
      return true;
    case source_type::kDataSet:
      shape = {'R', 0, kKeepDecimals};
      return true;
    default:
      return false;
  }
}

// Comma-separated names, each trimmed, appended to `into`.
void AddCommaList(std::string_view text, std::vector<std::string>& into) {
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = TrimmedView(text.substr(0, comma));
    if (!item.empty()) into.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

std::string TextOf(ComPtr<IqelString> text) {
  return ToStdString(text.Get());
}

// Values the recordset writes from where they lie exactly as the Variants they make:
// empty, null, numbers, Booleans, dates, interfaces, and texts without a zero byte.
bool IsPlainMergeValue(const TqelVarData& value) {
  if (VarDataIsText(value) && value.text) {
    const int32_t length = value.text->GetLength();
    return length <= 0 ||
           std::memchr(value.text->GetText(), 0, static_cast<std::size_t>(length)) == nullptr;
  }
  return value.type == var_code::kEmpty || value.type == var_code::kNull ||
         !IsNullVarData(value);
}

}  // namespace

void TqelOutput::Flush() {
  try {
    MergeAndFinish();
  } catch (...) {
    sources_.clear();
    ResetPending();
    row_pending_ = false;
    throw;
  }
  sources_.clear();
  ResetPending();
  row_pending_ = false;
}

void TqelOutput::MergeAndFinish() {
  if (sources_.empty()) {
    if (row_pending_) AppendPending();
  } else {
    MergeSources();
  }
  recordset_.Post();
  if (!group_list_.empty()) ApplyGrouping(SplitFieldList(group_list_));
  if (!order_list_.empty()) ApplyOrder(SplitFieldList(order_list_));
  recordset_.First();
  recordset_.Refresh();
  WriteLog(5, [&] { return "FLUSH_DONE NRECS=" + std::to_string(recordset_.GetRecordCount()); });
}

void TqelOutput::MergeSources() {
  bool any_at_end = false;
  std::vector<std::string> order;
  std::vector<std::string> grouping;
  for (const ComPtr<IqelData>& source : sources_) {
    if (source->GetEof() != kLongFalse) any_at_end = true;
    if (const auto lists = QueryAs<IqelFieldLists>(source.Get(), IID_IqelFieldLists)) {
      ComPtr<IqelString> text;
      lists->GetOrderFields(text.Receive());
      AddCommaList(TextOf(text), order);
      lists->GetGroupFields(text.Receive());
      AddCommaList(TextOf(text), grouping);
    }
  }
  if (keep_structure_) RebuildStructureFromSources();
  if (!any_at_end) {
    MergeRows();
    if (!order.empty()) ApplyOrder(order);
    if (!grouping.empty()) ApplyGrouping(grouping);
  }
  // A row appended through the write-data view and not posted yet.
  recordset_.Post();
}

void TqelOutput::RebuildStructureFromSources() {
  auto defs = std::make_unique<TQELSymbolDefs>();
  defs->SetFullName(recordset_.GetStructureName());
  defs->Clear();
  for (const ComPtr<IqelData>& source : sources_) {
    const int32_t count = source->GetFieldCount();
    for (int32_t i = 0; i < count; ++i) {
      ComPtr<IqelString> name_text;
      source->GetFieldName(i, name_text.Receive());
      const std::string name = TextOf(name_text);
      if (name.empty()) continue;
      TOutputShape shape;
      if (!OutputShapeOf(source->GetFieldType(i), source->GetFieldSize(i), shape))
        throw Exception("Field type not supported in output of " + name);
      TQELSymbolDef& def = defs->AddSymbol(name);
      def.SetFormat(shape.letter);
      def.SetSize(static_cast<uint16_t>(std::clamp(shape.size, 0, 65535)));
      if (shape.decimals != kKeepDecimals) def.SetDecimals(static_cast<uint8_t>(shape.decimals));
    }
  }
  recordset_.SetFieldDefs(std::move(defs));
  ResetPending();
}

void TqelOutput::MergeRows() {
  struct TMapping {
    IqelData* source = nullptr;
    int32_t index = -1;
  };
  const int32_t field_count = recordset_.GetFieldCount();
  std::vector<TMapping> mapping(static_cast<std::size_t>(field_count));
  bool any_mapped = false;
  for (int32_t field = 0; field < field_count; ++field) {
    const std::string name(TrimmedView(recordset_.GetFieldInfo(field).name));
    for (const ComPtr<IqelData>& source : sources_) {
      const int32_t index = source->GetFieldIndex(name.c_str());
      if (index < 0) continue;
      mapping[static_cast<std::size_t>(field)] = {source.Get(), index};
      any_mapped = true;
      break;
    }
  }
  if (!any_mapped) return;

  // The values go into the row image as the sources give them, as a method's own rows do;
  // a row holding a kind of value that road does not take goes the Variant road whole.
  std::vector<VarData> row(static_cast<std::size_t>(field_count));
  std::vector<Variant> variant_row;
  for (int32_t merged = 1;; ++merged) {
    bool plain = true;
    for (std::size_t field = 0; field < mapping.size(); ++field) {
      const TMapping& map = mapping[field];
      VarData& value = row[field];
      if (map.source) {
        map.source->GetFieldValue(map.index, value.Out());
        plain = plain && IsPlainMergeValue(value.Raw());
      } else {
        value = VarData::Null();
      }
    }
    if (plain) {
      recordset_.AppendVarDataValues(row);
    } else {
      variant_row.resize(row.size());
      for (std::size_t field = 0; field < row.size(); ++field)
        variant_row[field] = RecordsetValueOf(row[field].Raw());
      recordset_.AppendValues(variant_row);
    }
    bool at_end = false;
    for (const ComPtr<IqelData>& source : sources_) source->Next();
    for (const ComPtr<IqelData>& source : sources_)
      at_end = at_end || source->GetEof() != kLongFalse;
    ReportProgress();
    if (at_end || (max_rows_ > 0 && merged >= max_rows_)) break;
  }
}

void TqelOutput::ReportProgress() {
  if (!progress_) return;
  const uint32_t now = platform::GetTickCount();
  if (progress_interval_ != 0 && now - last_progress_ <= static_cast<uint32_t>(progress_interval_))
    return;
  bool go_on = true;
  progress_(*this, progress_interval_, go_on);
  last_progress_ = now;
  static const std::string& kCancelled = LastingAnsi("A requisição foi cancelada");
  if (!go_on) throw Exception(kCancelled);
}

}  // namespace qel

namespace qel {

// The output sorts with nulls first, the order its clients expect of a result.
void TqelOutput::ApplyOrder(const std::vector<std::string>& fields) {
  recordset_.Post();
  recordset_.Order(fields, true);
}

void TqelOutput::ApplyGrouping(const std::vector<std::string>& fields) {
  recordset_.Post();
  recordset_.GroupBy(fields);
}

}  // namespace qel
