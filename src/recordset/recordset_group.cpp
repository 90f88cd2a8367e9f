// Grouping in place and ranking fields. A grouping is one sort by the group keys (nulls
// first) and one pass over the sorted rows that writes a row per group into a new
// recordset of the same fields, whose streams then replace the recordset's own; the rows
// before are kept aside until RestoreGrouping.
#include <algorithm>
#include <cstring>

#include "foundation/ansi_case.h"
#include "recordset/aggregate_functions.h"
#include "recordset/recordset.h"
#include "recordset/sort_key.h"
#include "recordset/variant_convert.h"
#include "stream/stream_functions.h"

namespace qel {

namespace {

enum class TGroupOperation : uint8_t {
  kKey = 0,
  kSum = 3,
  kMin = 4,
  kMax = 5,
  kAvg = 6,
  kCount = 7,
  kFirst = 8,
  kLast = 9,
  kNullDup = 10,
};

// One entry of a group list and what it gathers over the rows of the current group.
struct TGroupFieldMap {
  TGroupOperation operation = TGroupOperation::kKey;
  // Holds the sum for SUM and AVG, and the chosen number for MIN, MAX, FIRST and LAST of numeric
  // fields.
  double accumulator = 0;
  // Non-null values gathered so far, except that NULLDUP counts how often a new text was kept.
  int32_t count = 0;
  std::string kept_value;  // bytes of the chosen value of a non-numeric field
  std::string kept_text;   // its text, for MIN, MAX and NULLDUP
  // Tells "nothing chosen yet" from a chosen value that is empty or null.
  bool has_kept = false;
  std::string key_value;  // the group's key bytes (keys): its first row's
  // Also the column written in the output, which has the same fields in the same order.
  int32_t source_field = -1;
  bool not_numeric = false;
};

std::string TrimmedCopy(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return std::string(text);
}

// Expects the name in upper case and leaves the operation untouched when it is unknown. RANK and
// DRANK act as FIRST here: the group keeps the value from its first row.
bool OperationOf(const std::string& function, TGroupOperation& operation) {
  static const std::pair<const char*, TGroupOperation> kNames[] = {
      {"SUM", TGroupOperation::kSum},     {"MIN", TGroupOperation::kMin},
      {"MAX", TGroupOperation::kMax},     {"AVG", TGroupOperation::kAvg},
      {"COUNT", TGroupOperation::kCount}, {"FIRST", TGroupOperation::kFirst},
      {"LAST", TGroupOperation::kLast},   {"NULLDUP", TGroupOperation::kNullDup},
      {"RANK", TGroupOperation::kFirst},  {"DRANK", TGroupOperation::kFirst},
  };
  for (const auto& [name, op] : kNames) {
    if (function == name) {
      operation = op;
      return true;
    }
  }
  return false;
}

// ASCII letters without case, as the sort compares texts.
bool SameTextAsciiNoCase(std::string_view a, std::string_view b) {
  // Only a to z are folded, by subtracting 32 ('a' 97 becomes 'A' 65). Other bytes, accented
  // letters included, must match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[i]);
    if (ca >= 'a' && ca <= 'z') ca = static_cast<unsigned char>(ca - 32);
    if (cb >= 'a' && cb <= 'z') cb = static_cast<unsigned char>(cb - 32);
    if (ca != cb) return false;
  }
  return true;
}

// Fields with these letters are gathered as doubles. SUM and AVG refuse the others, and MIN and
// MAX compare the others as text.
bool NumericLetter(char letter) {
  return std::string_view("DHMNT").find(letter) != std::string_view::npos;
}

// These letters are numeric too; a result for such a field is written back as a date instead of a
// plain number.
bool DateLetter(char letter) {
  return letter == 'D' || letter == 'H' || letter == 'T';
}

}  // namespace

// Each entry is a key field or a function over a field, and its result goes into that field's own
// column. Entries are checked before anything moves. Until the groups are complete the source only
// changes its row order, which is put back on failure; after that the old rows go aside for
// RestoreGrouping.
void TqelRecordset::GroupBy(const std::vector<std::string>& list) {
  CheckWritable();
  Post();
  // 1. The entries.
  std::vector<TGroupFieldMap> maps;
  std::vector<std::string> keys;
  bool needs_blobs = false;
  for (const std::string& entry : list) {
    std::string text = entry;
    const std::string upper = AnsiUpperCase(text);
    // The alias is cut off and not used: "SUM(SALES) as TOTAL" becomes "SUM(SALES)" and its result
    // lands in SALES. The position found in the upper-case copy is applied to the original text,
    // so both must have the same length.
    if (const size_t as = upper.find(" AS "); as != std::string::npos) text.resize(as);
    TGroupFieldMap map;
    std::string field_name = TrimmedCopy(text);
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    // Takes the text between the first "(" and the last ")". For "sum( SALES )" these are at 3 and
    // 11, which gives SUM and, after trimming, SALES.
    if (open != std::string::npos && close != std::string::npos && close > open) {
      const std::string function = AnsiUpperCase(TrimmedCopy(std::string_view(text).substr(0, open)));
      field_name = TrimmedCopy(std::string_view(text).substr(open + 1, close - open - 1));
      // An unknown function name makes the field in the parentheses a plain key.
      if (!OperationOf(function, map.operation)) map.operation = TGroupOperation::kKey;
    }
    map.source_field = GetFieldIndex(field_name);
    if (map.source_field < 0) throw Exception("Field not found in group()");
    const TFieldInfo& field = fields_[static_cast<size_t>(map.source_field)];
    map.not_numeric = !NumericLetter(field.letter);
    if ((map.operation == TGroupOperation::kSum || map.operation == TGroupOperation::kAvg) &&
        map.not_numeric) {
      throw Exception("Aggregate operations not allowed on non-numeric l_fields: " +
                               field.name);
    }
    // FIRST and LAST keep a long value's bytes, and a long text key is compared by them.
    if ((map.operation == TGroupOperation::kFirst || map.operation == TGroupOperation::kLast ||
         map.operation == TGroupOperation::kKey) &&
        field.kind == TFieldKind::kBlob && field.letter != 'R') {
      needs_blobs = true;
    }
    if (map.operation == TGroupOperation::kKey) keys.push_back(field.name);
    maps.push_back(std::move(map));
  }
  if (!defs_) throw Exception("Field not found in group()");

  // The directory in its order before the grouping, put back whatever happens.
  auto kept_directory = NewSpillingStream();
  CopyStreams(*directory_, *kept_directory, 0);
  const int32_t kept_row = current_;
  const bool kept_load_blobs = load_blobs_;
  // Sorting rearranges the directory, so putting back its copy restores the old order. The loaded
  // row belongs to the sorted order and has to be dropped before Refresh.
  auto restore_source = [&]() {
    directory_->SetSize(0);
    CopyStreams(*kept_directory, *directory_, 0);
    SetLoadBlobs(kept_load_blobs);
    current_ = kept_row;
    row_loaded_ = false;
    Refresh();
  };

  auto output = std::make_unique<TqelRecordset>(kind_);
  try {
    SetLoadBlobs(kept_load_blobs || needs_blobs);
    // 2. Rows in key order. A group ends where this order's key comparison sees a
    // difference, not where the key bytes differ: texts are sorted without case.
    if (!keys.empty()) Order(keys, true);
    // Must describe the same order as the sort above, nulls first included, or equal keys would
    // not stand together in the pass.
    const TSortLayout key_layout = SortLayoutOf(keys, TNullsOrder::kFirst);
    std::string group_key;
    std::string row_key;
    // 3. The output has the source's fields.
    output->SetFieldDefsCopy(*defs_);
    output->structure_name_ = structure_name_;
    output->structure_prefix_ = structure_prefix_;

    // 4. and 5. One pass, one step past the last row.
    auto write_group = [&]() {
      output->Append();
      for (const TGroupFieldMap& map : maps) {
        const int32_t column = map.source_field;
        const char letter = fields_[static_cast<size_t>(column)].letter;
        auto store_number = [&](double value) {
          output->StoreFieldValue(column, DateLetter(letter) ? Variant::Date(value) : Variant(value));
        };
        auto store_bytes = [&](const std::string& bytes) {
          if (bytes.empty()) {
            output->SetFieldNull(column);
          } else {
            output->SetFieldData(column, bytes);
          }
        };
        switch (map.operation) {
          case TGroupOperation::kKey:
            store_bytes(map.key_value);
            break;
          case TGroupOperation::kSum:
            // A group with only nulls gives a sum of 0, while MIN, MAX, FIRST and LAST of a
            // numeric field give null.
            store_number(map.accumulator);
            break;
          case TGroupOperation::kAvg:
            // Nulls don't weigh in the average: 4, null, 8 gives 12 / 2 = 6. With no values at all
            // the result is 0.
            store_number(map.count > 0 ? map.accumulator / map.count : map.accumulator);
            break;
          case TGroupOperation::kCount:
            output->StoreFieldValue(column, Variant(map.count));
            break;
          case TGroupOperation::kMin:
          case TGroupOperation::kMax:
          case TGroupOperation::kFirst:
          case TGroupOperation::kLast:
            // Non-numeric fields leave the count at 0 for these operations, so the kept bytes
            // decide, empty ones giving null.
            if (map.not_numeric) {
              store_bytes(map.kept_value);
            } else if (map.count > 0) {
              store_number(map.accumulator);
            } else {
              output->SetFieldNull(column);
            }
            break;
          case TGroupOperation::kNullDup:
            // One value throughout the group is kept, two different ones give null. With no value
            // at all the kept bytes are empty, which is null as well.
            if (map.count <= 1) {
              store_bytes(map.kept_value);
            } else {
              output->SetFieldNull(column);
            }
            break;
        }
      }
      output->row_modified_ = true;
      output->Post();
    };

    // The extra step only closes the last group. With keys A, a, B, row 1 stays in the first
    // group, row 2 writes it and starts B, and step 3 writes B. An empty recordset writes no row,
    // because the extra step is then row 0.
    for (int32_t row = 0; row <= count_; ++row) {
      const bool past_end = row == count_;
      bool group_ends = past_end && row > 0;
      if (!past_end) {
        SetRecNo(row);
        EnsureLoaded();
        // The pass reads the row buffers directly, so calculated fields have to be filled in
        // before the key is built and the values are gathered.
        for (const TGroupFieldMap& map : maps) ComputeIfCalculated(map.source_field);
        BuildSortKey(key_layout, row_key);
        if (row > 0 && CompareSortKeys(key_layout, group_key.data(), row_key.data()) != 0) {
          group_ends = true;
        }
        // A long text has no bytes in the sort's key; its group still ends where its text
        // differs, compared as the sort compares texts.
        for (const TGroupFieldMap& map : maps) {
          if (group_ends || row == 0) break;
          if (map.operation != TGroupOperation::kKey ||
              fields_[static_cast<size_t>(map.source_field)].kind != TFieldKind::kBlob) {
            continue;
          }
          // Null is compared as empty text, and key_value holds null the same way, so null and
          // empty long texts fall into one group.
          const std::string& bytes = row_.nulls.Get(map.source_field)
                                         ? std::string()
                                         : row_.buffers[static_cast<size_t>(map.source_field)];
          group_ends = !SameTextAsciiNoCase(bytes, map.key_value);
        }
      }
      // The finished group has to be written before the current row is gathered, since that row
      // already belongs to the next group. The key_value fields are not cleared: the new group's
      // first row overwrites them below.
      if (group_ends) {
        write_group();
        for (TGroupFieldMap& map : maps) {
          map.accumulator = 0;
          map.count = 0;
          map.kept_value.clear();
          map.kept_text.clear();
          map.has_kept = false;
        }
      }
      if (past_end) break;
      const bool group_starts = row == 0 || group_ends;
      // The group's key stays that of its first row. A swap is enough because row_key is built
      // anew for the next row.
      if (group_starts) group_key.swap(row_key);
      for (TGroupFieldMap& map : maps) {
        const auto i = static_cast<size_t>(map.source_field);
        const bool null = row_.nulls.Get(map.source_field);
        if (map.operation == TGroupOperation::kKey) {
          if (group_starts) map.key_value = null ? std::string() : row_.buffers[i];
          ++map.count;
          continue;
        }
        // A non-numeric LAST follows the last row even if it is null. A numeric LAST skips nulls,
        // so 5, null gives 5.
        if (map.operation == TGroupOperation::kLast && map.not_numeric) {
          map.kept_value = null ? std::string() : row_.buffers[i];
          continue;
        }
        if (map.operation == TGroupOperation::kFirst && map.not_numeric) {
          // The first row decides even when it is null, because has_kept is set either way. A
          // numeric FIRST instead takes the first value that is not null.
          if (!map.has_kept) map.kept_value = null ? std::string() : row_.buffers[i];
          map.has_kept = true;
          continue;
        }
        if (null) continue;
        const Variant value = FieldDataToVariant(fields_[i], row_.buffers[i]);
        switch (map.operation) {
          case TGroupOperation::kSum:
          case TGroupOperation::kAvg:
            map.accumulator += VarToDouble(value);
            ++map.count;
            break;
          case TGroupOperation::kCount:
            ++map.count;
            break;
          case TGroupOperation::kMin:
          case TGroupOperation::kMax: {
            const bool is_min = map.operation == TGroupOperation::kMin;
            if (!map.not_numeric) {
              const double number = VarToDouble(value);
              // The count test lets the first value in. Without it the starting 0 would win: for
              // 5, 3 the minimum would stay 0 instead of going to 5 and then 3.
              if (map.count == 0 || (is_min ? number < map.accumulator : number > map.accumulator))
                map.accumulator = number;
              ++map.count;
              break;
            }
            std::string text = VarToText(value);
            // Texts are compared byte by byte and with case, unlike the keys, so "Z" comes before
            // "a".
            if (!map.has_kept || (is_min ? text < map.kept_text : text > map.kept_text)) {
              map.kept_text = std::move(text);
              map.kept_value = row_.buffers[i];
              map.has_kept = true;
            }
            break;
          }
          case TGroupOperation::kFirst:
            if (map.count == 0) map.accumulator = VarToDouble(value);
            ++map.count;
            break;
          case TGroupOperation::kLast:
            map.accumulator = VarToDouble(value);
            ++map.count;
            break;
          case TGroupOperation::kNullDup: {
            std::string text = VarToText(value);
            // Each text is compared with the one kept last, so the count goes up at each change:
            // X, X gives 1 and X, Y gives 2.
            if (!map.has_kept || text != map.kept_text) {
              map.kept_text = std::move(text);
              map.kept_value = row_.buffers[i];
              map.has_kept = true;
              ++map.count;
            }
            break;
          }
          case TGroupOperation::kKey:
            break;
        }
      }
    }
    output->Post();
  } catch (...) {
    restore_source();
    throw;
  }

  // 6. and 7. The source's rows go aside in their order; the groups take their place.
  DetachDependents();
  TakePrivateData();
  auto kept = std::make_unique<TKeptGrouping>();
  kept->data = std::move(own_data_);
  // The current directory is in group order. The rows are kept with the copy made before the sort,
  // so restoring brings back the old order as well.
  directory_.reset();
  kept->directory = std::move(kept_directory);
  kept->unfiltered = std::move(unfiltered_);
  kept->defs = std::move(defs_);
  indexes_.clear();
  // Only one level is kept: a second grouping replaces what the first had put aside, and
  // RestoreGrouping then returns to the rows before the second.
  kept_grouping_ = std::move(kept);
  UseOwnStreams(std::move(output->own_data_), std::move(output->directory_));
  // The output's streams have been moved away, so it gets fresh ones to hold until it is
  // destroyed.
  output->UseOwnStreams(NewSpillingStream(), NewSpillingStream());
  defs_ = std::move(output->defs_);
  SetLoadBlobs(kept_load_blobs);
  // The field table points into the definitions, which have just been exchanged, so it must be
  // rebuilt before a row is loaded.
  RebuildFieldTables();
  current_ = 0;
  row_loaded_ = false;
  append_pending_ = false;
  data_changed_ = true;
  Refresh();
}

// Swaps the kept rows, their order, the unfiltered state and the definitions back in; the grouped
// rows are dropped. Without a kept grouping it does nothing, and because the kept state is moved
// out, a second call does nothing either.
void TqelRecordset::RestoreGrouping() {
  if (!kept_grouping_) return;
  Post();
  std::unique_ptr<TKeptGrouping> kept = std::move(kept_grouping_);
  DetachDependents();
  LeaveSource();
  ClearIndexes();
  UseOwnStreams(std::move(kept->data), std::move(kept->directory));
  unfiltered_ = std::move(kept->unfiltered);
  defs_ = std::move(kept->defs);
  RebuildFieldTables();
  current_ = 0;
  row_loaded_ = false;
  data_changed_ = true;
  Refresh();
  Changed();
}

// Sorts the rows, then walks them once, feeding the measure to the aggregate and storing its
// running result in the target field. The sort is not undone, so the rows stay in the ranking's
// order.
void TqelRecordset::ComputeOlapField(int32_t target, std::string_view measure,
                                     TCustomAggregateFunction& aggregate,
                                     const std::vector<std::string>& partition_fields,
                                     const std::vector<std::string>& order_fields) {
  CheckFieldIndex(target);
  Post();
  auto first_word = [](const std::string& name) {
    // Cuts a direction off the name: "SALES desc" gives "SALES". With no blank, find returns npos
    // and the minimum takes the whole name.
    return name.substr(0, std::min(name.find(' '), name.size()));
  };
  bool known = GetFieldIndex(measure) >= 0;
  std::vector<int32_t> partitions;
  for (const std::string& name : partition_fields) {
    const int32_t index = GetFieldIndex(first_word(name));
    known = known && index >= 0;
    partitions.push_back(index);
  }
  for (const std::string& name : order_fields) known = known && GetFieldIndex(first_word(name)) >= 0;

  const bool kept_no_shift = no_data_shift_;
  no_data_shift_ = true;
  try {
    // If the measure, a partition field or an order field is unknown, the target becomes null in
    // all rows instead of raising an error, and nothing is sorted.
    if (!known) {
      for (int32_t row = 0; row < count_; ++row) {
        SetRecNo(row);
        SetFieldNull(target);
        UpdateRow();
      }
      // This early return bypasses the restore at the end, so the mode is put back here too.
      no_data_shift_ = kept_no_shift;
      return;
    }
    if (!order_fields.empty()) Order(order_fields, true);
    for (const int32_t index : partitions) {
      const char letter = fields_[static_cast<size_t>(index)].letter;
      if (std::string_view("N+MARBDHT").find(letter) == std::string_view::npos) {
        throw Exception("Unsuported field type in qelStream.TqelRecordset");
      }
    }
    const int32_t measure_index = GetFieldIndex(measure);
    aggregate.Reset();
    std::vector<Variant> kept_values;
    auto partition_values = [&]() {
      std::vector<Variant> values;
      for (const int32_t index : partitions) values.push_back(GetFieldValue(index));
      return values;
    };
    // Compares the partition values of two rows. Null equals only null, texts are compared exactly
    // with case, and other kinds as doubles. Both lists are built from partitions, so they have
    // the same length.
    auto same_values = [&](const std::vector<Variant>& a, const std::vector<Variant>& b) {
      for (size_t k = 0; k < a.size(); ++k) {
        const bool empty_a = VarIsEmptyOrNull(a[k]);
        const bool empty_b = VarIsEmptyOrNull(b[k]);
        if (empty_a || empty_b) {
          if (empty_a != empty_b) return false;
          continue;
        }
        const TFieldKind kind = fields_[static_cast<size_t>(partitions[k])].kind;
        const bool text = kind == TFieldKind::kShortText || kind == TFieldKind::kBlob;
        if (text ? VarToText(a[k]) != VarToText(b[k]) : VarToDouble(a[k]) != VarToDouble(b[k]))
          return false;
      }
      return true;
    };
    for (int32_t row = 0; row < count_; ++row) {
      SetRecNo(row);
      std::vector<Variant> values = partition_values();
      if (row == 0) {
        kept_values = std::move(values);
      } else if (!partitions.empty() && !same_values(kept_values, values)) {
        aggregate.Reset();
        kept_values = std::move(values);
      }
      // The row's own measure goes in before the result is read, so the stored value covers the
      // partition's rows up to and including this one.
      aggregate.Accumulate(GetFieldValue(measure_index));
      StoreFieldValue(target, aggregate.GetResult());
      UpdateRow();
    }
  } catch (...) {
    no_data_shift_ = kept_no_shift;
    throw;
  }
  no_data_shift_ = kept_no_shift;
}

}  // namespace qel
