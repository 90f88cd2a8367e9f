// Calculated fields, ranking fields and filters by expression. A calculated field's value
// is computed for the current row when the field is read, from the other fields through
// the field's own parser; its calculator is marked evaluated until the row is loaded
// again or one of its fields changes.
#include <algorithm>

#include "foundation/ansi_case.h"
#include "recordset/aggregate_functions.h"
#include "recordset/calc_engine.h"
#include "recordset/expr_set.h"
#include "recordset/recordset.h"
#include "recordset/variant_convert.h"

namespace qel {

namespace {

// Bytes up to and including the space count as blank, so tabs and line ends go too. The unsigned
// cast keeps bytes above 127, which a signed char would make negative and thus blank.
std::string TrimmedText(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return std::string(text);
}

// A value that is no set gives an empty list, which the ranking code takes as no partition or no
// order.
std::vector<std::string> SetMembers(const Variant& value) {
  std::vector<std::string> names;
  if (const ComPtr<ISet> set = VarToSet(value)) {
    for (int32_t i = 0; i < set->GetCount(); ++i) names.push_back(VarToText(set->GetItem(i)));
  }
  return names;
}

// A ranking definition when the expression is a single call of RANK, DRANK or RSUM.
bool ParseRanking(TExprParser& parser, TOLAPDef& def) {
  // Only a bare call qualifies: exactly one item, neither negated nor under a not. An expression
  // such as RANK(...) + 1 stays an ordinary calculated field.
  TRootBlock* root = parser.Root();
  if (!root || root->GetItemCount() != 1) return false;
  const TExprItem& item = root->GetItem(0);
  auto* func = dynamic_cast<TExprFunc*>(item.operand.get());
  if (!func || item.negate || item.not_flag) return false;
  const std::string name = func->GetIdentifier();
  if (name != "RANK" && name != "DRANK" && name != "RSUM") return false;
  if (func->GetItemCount() < 1) return false;
  // The measure is kept as source text, not evaluated, because ComputeOlapField looks it up as a
  // field name. Text that names no field makes that method fill the whole column with nulls.
  def.measure = TrimmedText(func->GetItemBlock(0)->GetSourceText());
  if (name == "RSUM") {
    def.running_sum = true;
    // RSUM takes its order list second and its partition list third, while RANK and DRANK take the
    // partition second. The sum restarts where partition values differ from the row before, so the
    // order list has to bring the rows of a partition together.
    if (func->GetItemCount() > 1) def.order_fields = SetMembers(func->GetItemBlock(1)->GetValue());
    if (func->GetItemCount() > 2)
      def.partition_fields = SetMembers(func->GetItemBlock(2)->GetValue());
    return true;
  }
  if (func->GetItemCount() > 1) def.partition_fields = SetMembers(func->GetItemBlock(1)->GetValue());
  // Partition fields lead the order so that the rows of a partition stand next to each other. A
  // RANK of SALES partitioned by REGION sorts by "REGION", "SALES desc"; DRANK sorts by "REGION",
  // "SALES".
  def.order_fields = def.partition_fields;
  def.order_fields.push_back(name == "RANK" ? def.measure + " desc" : def.measure);
  return true;
}

}  // namespace

// The handlers capture this recordset and read its current row, so a parser must not be evaluated
// after the recordset is gone.
void TqelRecordset::AttachExpressionHandlers(TExprParser& parser) {
  parser.SetNullSemantics(true);
  parser.SetOnGetVariable([this](TExprParser&, const std::string& name, Variant& value) {
    // The name null is taken before the fields are searched, so a field of exactly that name can't
    // be read in an expression.
    value = name == "null" ? Variant::Null() : GetFieldValueByName(name);
  });
  parser.SetOnInvokeFunction([this](TExprParser&, TExprFunc& func, Variant& value) {
    value = InvokeRecordsetFunction(func, value);
  });
}

// Arguments are asked for one at a time by index. A missing one raises an error only when it is
// needed: an "if" without its third argument fails only on rows where the condition is not true.
Variant TqelRecordset::InvokeRecordsetFunction(TExprFunc& func, const Variant& value) {
  const std::string name = func.GetIdentifier();
  auto argument = [&](int32_t index) {
    if (index >= func.GetItemCount()) throw Exception("Missing argument of " + name);
    return func.GetItemBlock(index)->GetValue();
  };
  if (name == "null_to_z") {
    const Variant x = argument(0);
    if (VarIsEmptyOrNull(x) || (x.IsString() && x.AsString().empty())) return Variant(0);
    return x;
  }
  if (name == "if") {
    const Variant condition = argument(0);
    // A null condition counts as false and chooses the third argument.
    const bool chosen = !VarIsEmptyOrNull(condition) && VarToBoolean(condition);
    return argument(chosen ? 1 : 2);
  }
  if (name == "min" || name == "max") {
    // Both sides are compared as doubles and the result is a double, also for whole numbers.
    const double a = VarToDouble(argument(0));
    const double b = VarToDouble(argument(1));
    if (name == "min") return Variant(a < b ? a : b);
    return Variant(a > b ? a : b);
  }
  if (name == "pos" || name == "poslowercase") {
    std::string s = VarToText(argument(0));
    std::string t = VarToText(argument(1));
    if (name == "poslowercase") {
      s = AnsiUpperCase(s);
      t = AnsiUpperCase(t);
    }
    // The first argument is the text looked for, the second the text searched. The result counts
    // bytes from 1: "b" in "abc" is found at 1 and gives 2. An absent or empty search text gives
    // 0.
    const size_t at = t.find(s);
    return Variant(at == std::string::npos || s.empty() ? 0 : static_cast<int32_t>(at) + 1);
  }
  // A function not handled above keeps the value it came in with.
  return value;
}

// --- Calculators ---

void TqelRecordset::ParseCalcExpression(TCalcEngine& engine, const TQELSymbolDef& def) {
  try {
    engine.Parse(def.CalcExpression());
  } catch (const std::exception& error) {
    // The parser's message is wrapped so that the caller learns which field's expression failed.
    throw EqelRecordsetError("Invalid expression of the calculated field " + def.Name() + ": " +
                             error.what());
  }
}

// Parses each expression with a throwaway engine that has no handlers attached, so this tests the
// parsing alone and leaves the recordset's calculators as they are. The first bad expression
// throws.
void TqelRecordset::CheckCalcExpressions(const TQELCustomSymbolDefs& defs) {
  for (int32_t i = 0; i < defs.GetCount(); ++i) {
    const TQELSymbolDef& def = defs.GetItem(i);
    if (def.CalcExpression().empty()) continue;
    TCalcEngine engine;
    ParseCalcExpression(engine, def);
  }
}

// Rebuilds the calculators and ranking definitions from the field definitions. Afterwards
// calculators_ is either empty or has one slot per field, null where the field has no calculator,
// and calc_fields_ lists exactly the filled slots.
void TqelRecordset::BuildCalculators() {
  calculators_.clear();
  calc_fields_.clear();
  olap_defs_.clear();
  for (size_t i = 0; i < fields_.size(); ++i) {
    const TQELSymbolDef* def = fields_[i].def;
    if (!def || def->CalcExpression().empty()) continue;
    auto engine = std::make_unique<TCalcEngine>();
    AttachExpressionHandlers(*engine);
    ParseCalcExpression(*engine, *def);
    TOLAPDef olap;
    olap.field = static_cast<int32_t>(i);
    bool ranking = false;
    try {
      // Reading a ranking call evaluates its set arguments. If that throws, the field is treated
      // as an ordinary calculated field.
      ranking = ParseRanking(*engine, olap);
    } catch (const std::exception&) {
      ranking = false;
    }
    if (ranking) {
      // A ranking depends on other rows, so the field gets no calculator; ComputeOlapFields writes
      // its values into the rows.
      olap_defs_.push_back(std::move(olap));
      continue;
    }
    if (calculators_.empty()) calculators_.resize(fields_.size());
    calculators_[i] = std::move(engine);
    calc_fields_.push_back(static_cast<int32_t>(i));
  }
}

bool TqelRecordset::IsCalcField(int32_t index) const {
  return std::find(calc_fields_.begin(), calc_fields_.end(), index) != calc_fields_.end();
}

bool TqelRecordset::IsRankingField(int32_t index) const {
  return std::any_of(olap_defs_.begin(), olap_defs_.end(),
                     [&](const TOLAPDef& def) { return def.field == index; });
}

// The indexing needs no null check because BuildCalculators adds to calc_fields_ only where it has
// filled the slot.
void TqelRecordset::InvalidateCalculations() {
  for (const int32_t index : calc_fields_) calculators_[static_cast<size_t>(index)]->SetEvaluated(false);
}

void TqelRecordset::ComputeIfCalculated(int32_t index) {
  // With calculation switched off the stored bytes are left as they are, which RewriteRows relies
  // on while copying.
  if (!calc_enabled_ || calculators_.empty()) return;
  TCalcEngine* engine = calculators_[static_cast<size_t>(index)].get();
  if (!engine || engine->Evaluated()) return;
  // Marked first: an expression that reads its own field sees the stored value.
  engine->SetEvaluated(true);
  Variant value;
  try {
    // An expression that fails on this row gives a null field instead of an error to the reader.
    value = engine->Evaluate();
  } catch (const std::exception&) {
    value = Variant::Null();
  }
  PutComputedValue(index, value);
}

// Writes into the row buffers without marking the row modified, so reading a calculated field does
// not by itself call for a store. Null, empty text and a value the field can't take all end as
// null.
void TqelRecordset::PutComputedValue(int32_t index, const Variant& value) {
  const auto i = static_cast<size_t>(index);
  if (VarIsEmptyOrNull(value) || (value.IsString() && value.AsString().empty())) {
    row_.nulls.Set(index, true);
    return;
  }
  try {
    std::string bytes = FieldValueBytes(index, value, false);
    // The emptiness test has to come before the move, which takes the bytes away.
    row_.nulls.Set(index, bytes.empty());
    row_.buffers[i] = std::move(bytes);
  } catch (const std::exception&) {
    row_.nulls.Set(index, true);
  }
  row_.blob_positions[i] = -1;
}

// Writes the calculated values into the stored rows. On a read-only recordset, or with calculation
// off, it returns without doing anything.
void TqelRecordset::StoreCalcFields() {
  if (calc_fields_.empty() || !calc_enabled_ || read_only_) return;
  Post();
  const bool kept_no_shift = no_data_shift_;
  const int32_t kept_row = current_;
  no_data_shift_ = true;
  try {
    for (int32_t row = 0; row < count_; ++row) {
      SetRecNo(row);
      EnsureLoaded();
      for (const int32_t index : calc_fields_) ComputeIfCalculated(index);
      // PutComputedValue leaves this flag alone, so it is set here for UpdateRow to store the row.
      row_modified_ = true;
      UpdateRow();
    }
  } catch (...) {
    no_data_shift_ = kept_no_shift;
    throw;
  }
  no_data_shift_ = kept_no_shift;
  SetRecNo(kept_row);
}

void TqelRecordset::ComputeOlapFields() {
  // The loop runs over a copy of the definitions, so it stays valid whatever happens to olap_defs_
  // while rows are sorted and written. Each ranking with an order list sorts the recordset again,
  // so the rows end in the order of the last one.
  for (const TOLAPDef& def : std::vector<TOLAPDef>(olap_defs_)) {
    std::unique_ptr<TCustomAggregateFunction> aggregate;
    if (def.running_sum) {
      aggregate = std::make_unique<TRSumAggregateFunction>();
    } else {
      aggregate = std::make_unique<TRankAggregateFunction>();
    }
    ComputeOlapField(def.field, def.measure, *aggregate, def.partition_fields, def.order_fields);
  }
}

// --- Fields added at run time ---

namespace {

// The recordset's rows over new definitions: fields matched by name, new ones null.
void RewriteRows(TqelRecordset& recordset, std::unique_ptr<TQELSymbolDefs> defs) {
  // The new rows are built completely in a separate recordset and taken over only at the end, so
  // an error while copying leaves the stored rows as they were.
  auto copy = std::make_unique<TqelRecordset>(recordset.GetStructureKind());
  copy->SetFieldDefs(std::move(defs));
  const bool kept_blobs = recordset.GetLoadBlobs();
  const bool kept_calc = recordset.GetCalcEnabled();
  // Values are copied as bytes: long values have to be loaded for that, and calculation is off so
  // that stored bytes are copied and no expression runs for each row.
  recordset.SetLoadBlobs(true);
  recordset.SetCalcEnabled(false);
  std::vector<int32_t> from(static_cast<size_t>(copy->GetFieldCount()));
  for (int32_t i = 0; i < copy->GetFieldCount(); ++i) {
    // The index is negative for a field the old definitions lack, and the copy loop turns that
    // into null.
    from[static_cast<size_t>(i)] = recordset.GetFieldIndex(copy->GetFieldInfo(i).name);
  }
  try {
    for (int32_t row = 0; row < recordset.GetRecordCount(); ++row) {
      recordset.SetRecNo(row);
      copy->Append();
      for (int32_t i = 0; i < copy->GetFieldCount(); ++i) {
        const int32_t source = from[static_cast<size_t>(i)];
        if (source < 0 || recordset.IsFieldNull(source)) {
          copy->SetFieldNull(i);
        } else {
          copy->SetFieldData(i, recordset.GetFieldData(source));
        }
      }
      copy->Post();
    }
  } catch (...) {
    recordset.SetLoadBlobs(kept_blobs);
    recordset.SetCalcEnabled(kept_calc);
    throw;
  }
  copy->Tags().Assign(recordset.Tags());
  recordset.Get(*copy);
  recordset.SetLoadBlobs(kept_blobs);
  recordset.SetCalcEnabled(kept_calc);
}

}  // namespace

// Adds the field to a copy of the definitions and rewrites the rows over it. If the name already
// exists its definition stays unchanged, but the rows are still rewritten.
void TqelRecordset::AddCalcField(const TQELSymbolDef& def) {
  CheckWritable();
  Post();
  auto defs = std::make_unique<TQELSymbolDefs>();
  if (defs_) {
    defs->Assign(*defs_);
    defs->SetFullName(defs_->GetFullName());
  }
  if (defs->IndexOf(def.Name()) < 0) {
    TQELSymbolDef& added = defs->AddSymbol(def.Name());
    added.AssignAndReindex(def, true);
    // ClearCalcFields deletes only fields with this flag, so a plain field added here with an
    // empty expression stays.
    if (!def.CalcExpression().empty()) added.SetFlags(added.Flags() | kSymbolCalculated);
  }
  added_calc_fields_.push_back(def.Name());
  // The list and the structure name are saved before RewriteRows replaces the recordset's content,
  // and put back after it.
  const std::vector<std::string> added = added_calc_fields_;
  const std::string name = structure_name_;
  RewriteRows(*this, std::move(defs));
  added_calc_fields_ = added;
  structure_name_ = name;
  Changed();
}

void TqelRecordset::ClearCalcFields() {
  if (added_calc_fields_.empty() || !defs_) return;
  CheckWritable();
  Post();
  auto defs = std::make_unique<TQELSymbolDefs>();
  defs->Assign(*defs_);
  defs->SetFullName(defs_->GetFullName());
  for (const std::string& name : added_calc_fields_) {
    const int32_t index = defs->IndexOf(name);
    if (index >= 0 && (defs->GetItem(index).Flags() & kSymbolCalculated) != 0) defs->DeleteSymbol(name);
  }
  added_calc_fields_.clear();
  const std::string name = structure_name_;
  RewriteRows(*this, std::move(defs));
  structure_name_ = name;
  Changed();
}

// --- Filters by expression ---

void TqelRecordset::Filter(std::string_view expression, bool restore_first) {
  // With restore_first an empty expression removes the filter; without it the call changes
  // nothing.
  if (expression.empty()) {
    if (restore_first) RestoreUnfiltered();
    return;
  }
  TConstraintParser parser;
  AttachExpressionHandlers(parser);
  // Parsing comes before the row pass, so a malformed expression throws while the rows are still
  // untouched. The parsed form is then evaluated again for each row tested.
  parser.Parse(expression);
  FilterRows(restore_first, [&parser](TqelRecordset&) {
    const Variant result = parser.Evaluate();
    // A row whose condition is null is left out, just as for false.
    return !VarIsEmptyOrNull(result) && VarToBoolean(result);
  });
}

}  // namespace qel
