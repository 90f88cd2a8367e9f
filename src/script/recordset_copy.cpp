/*
 * Builds an in-memory recordset from a data cursor. The source's fields are first turned into
 * definitions, then its rows are read from the current one to the end and matched to those
 * definitions by name, and last the copy is grouped and sorted. The definitions must come before
 * the rows, because reading rows moves the source and a nested field is described from its current
 * row.
 */
#include "script/recordset_copy.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/exception.h"
#include "foundation/field_type.h"
#include "foundation/trimmed.h"
#include "recordset/recordset.h"
#include "recordset/recordset_adapter.h"
#include "recordset/symbol_defs.h"
#include "server/pipeline/field_lists.h"

namespace qel {

namespace {

// The recordset definition chosen for a source field type: format letter, size and decimals.
struct TCopyShape {
  char letter = 0;
  int32_t size = 0;
  int32_t decimals = 0;
};

// The definition a field of this type gets in the copy; false for types a recordset
// cannot hold. 64-bit integers (what Firebird answers for COUNT(*) and integer sums) and
// times are copied like the other integers and dates.
bool CopyShapeOf(TFieldType type, int32_t source_size, TCopyShape& shape) {
  switch (type) {
    case TFieldType::kString:
      // Text is the one case that keeps the source's own size; the other types get fixed sizes.
      shape = {'A', source_size, 0};
      return true;
    case TFieldType::kSmallint:
    case TFieldType::kInteger:
    case TFieldType::kLargeint:
      shape = {'N', 8, 0};
      return true;
    case TFieldType::kBoolean:
      shape = {'B', 0, 0};
      return true;
    case TFieldType::kFloat:
    case TFieldType::kBCD:
      shape = {'N', 15, 7};
      return true;
    case TFieldType::kCurrency:
      shape = {'N', 15, 2};
      return true;
    case TFieldType::kDate:
      shape = {'D', 10, 0};
      return true;
    case TFieldType::kTime:
      shape = {'T', 8, 0};
      return true;
    case TFieldType::kDateTime:
      shape = {'H', 10, 0};
      return true;
    case TFieldType::kBlob:
    case TFieldType::kOraBlob:
      shape = {'I', 0, 0};
      return true;
    case TFieldType::kMemo:
    case TFieldType::kOraClob:
      shape = {'A', 0, 0};
      return true;
    default:
      return false;
  }
}

// "a, b ,c" gives a, b and c; an empty text gives nothing.
std::vector<std::string> SplitNames(const std::string& text) {
  std::vector<std::string> names;
  if (text.empty()) return names;
  // Each round takes the text up to the next comma and then drops it with the comma. A name
  // between two commas may be empty: "a,,b" gives three entries, the second empty.
  std::string_view rest = text;
  for (;;) {
    const std::size_t comma = rest.find(',');
    names.emplace_back(TrimmedView(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

std::string SourceFieldName(IqelData& source, int32_t index) {
  ComPtr<IqelString> text;
  source.GetFieldName(index, text.Receive());
  return ToStdString(text.Get());
}

// A nested result that cannot be opened or described does not fail the copy: the field stays, and
// the definitions added before the error are cleared so that no half description remains.
void DescribeNested(IqelData& source, const std::string& name, TQELSymbolDef& def) {
  TQELSymbolDefs& nested = def.GetRecordDefs();
  try {
    ComPtr<IqelData> data;
    source.GetNestedData(name.c_str(), data.Receive());
    if (data) BuildSymbolDefs(*data, nested);
  } catch (const std::exception&) {
    nested.Clear();
  }
}

// Each field of the copy with the index of the source field of the same name, or -1.
std::vector<int32_t> MatchFields(IqelData& source, TqelRecordset& copy) {
  // Indexes cannot be used directly, since unnamed source fields get no definition: source fields
  // A, (unnamed), B give a copy with A and B, matched to 0 and 2.
  std::vector<int32_t> matched;
  const int32_t count = copy.GetFieldCount();
  matched.reserve(static_cast<std::size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const std::string name(TrimmedView(copy.GetFieldInfo(i).name));
    matched.push_back(source.GetFieldIndex(name.c_str()));
  }
  return matched;
}

void CopyRows(IqelData& source, TqelRecordset& copy) {
  const std::vector<int32_t> matched = MatchFields(source, copy);
  // One buffer serves all rows, so each slot is written again for each row; an unmatched field is
  // set to null.
  std::vector<Variant> values(matched.size());
  while (source.GetEof() == kLongFalse) {
    for (std::size_t i = 0; i < matched.size(); ++i) {
      if (matched[i] < 0) {
        values[i] = Variant::Null();
        continue;
      }
      VarData value;
      source.GetFieldValue(matched[i], value.Out());
      values[i] = ToVariant(value.Raw());
    }
    copy.AppendValues(values);
    source.Next();
  }
}

}  // namespace

// Definitions are added as the fields are walked, so an unsupported type leaves those before it in
// defs when the exception is raised.
void BuildSymbolDefs(IqelData& source, TQELCustomSymbolDefs& defs) {
  const int32_t count = source.GetFieldCount();
  for (int32_t i = 0; i < count; ++i) {
    const std::string name = SourceFieldName(source, i);
    if (name.empty()) continue;
    if (source.IsRecordsetField(i)) {
      TQELSymbolDef& def = defs.AddSymbol(name);
      def.SetFormat('R');
      DescribeNested(source, name, def);
      continue;
    }
    // The mask takes off the bit above the low seven before the code is looked up.
    const int32_t code = source.GetFieldType(i) & 0x7F;
    TCopyShape shape;
    if (!CopyShapeOf(FieldTypeOfCode(code), source.GetFieldSize(i), shape)) {
      throw Exception("Field type not supported in output of " + name + " " +
                      std::to_string(code));
    }
    TQELSymbolDef& def = defs.AddSymbol(name);
    def.SetFormat(shape.letter);
    // The definition holds 16 bits: a source size of 70000 becomes 65535 and a negative one 0,
    // instead of wrapping round.
    def.SetSize(static_cast<uint16_t>(std::clamp(shape.size, 0, 65535)));
    def.SetDecimals(static_cast<uint8_t>(shape.decimals));
  }
}

ComPtr<IqelData> CopyDataToRecordset(IqelData& source) {
  auto recordset = std::make_unique<TqelRecordset>();
  recordset->SetNoDataShift(true);
  auto defs = std::make_unique<TQELSymbolDefs>();
  defs->SetOwnDefinitions(true);

  std::vector<std::string> order;
  std::vector<std::string> grouping;
  // The field lists are optional: a cursor without this interface is copied in its own row order.
  if (const auto lists = QueryAs<IqelFieldLists>(&source, IID_IqelFieldLists)) {
    ComPtr<IqelString> text;
    lists->GetOrderFields(text.Receive());
    order = SplitNames(ToStdString(text.Get()));
    lists->GetGroupFields(text.Receive());
    grouping = SplitNames(ToStdString(text.Get()));
  }

  BuildSymbolDefs(source, *defs);
  recordset->SetFieldDefs(std::move(defs));
  // A source already at its end gives a copy with all fields and no rows, and there is nothing to
  // group or sort.
  if (source.GetEof() == kLongFalse) {
    CopyRows(source, *recordset);
    // Grouping comes first, so the sort works on the grouped rows.
    if (!grouping.empty()) recordset->GroupBy(grouping);
    if (!order.empty()) recordset->Order(order);
  }
  recordset->First();
  recordset->Refresh();
  return ComPtr<IqelData>(new TqelRecordsetAdapter(std::move(recordset)));
}

}  // namespace qel
