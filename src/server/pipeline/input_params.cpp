// The parameter side of TqelInput: reading the current parameter row by index or name,
// typed and as text, and writing back into it.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "foundation/exact_decimal.h"
#include "foundation/variant.h"
#include "recordset/blob_stream.h"
#include "recordset/field_double.h"
#include "recordset/field_type_code.h"
#include "stream/ole_stream.h"
#include "stream/ole_stream_adapter.h"
#include "recordset/recordset.h"
#include "recordset/recordset_adapter.h"
#include "recordset/variant_convert.h"
#include "server/pipeline/input.h"

namespace qel {

namespace {

bool IsBlobLetter(char letter) {
  return letter == 'A' || letter == 'I';
}

bool IsFloatType(VarType type) {
  return type == VarType::kSingle || type == VarType::kDouble || type == VarType::kCurrency;
}

// A double for a number field of decimal places, as the decimal it stands for: the double
// nearest to that decimal, so that every back end receives the decimal itself, not the
// noise of the arithmetic that made it (0.1 + 0.2 goes as 0.3). A double whose own decimal
// has more places than the field is refused by field and value, as its text would be,
// rather than rounded by the database.
Variant DecimalOfPlaces(const TFieldInfo& field, const Variant& value) {
  if (field.kind != TFieldKind::kFloat || field.decimals <= 0 || value.Type() != VarType::kDouble)
    return value;
  const double number = value.AsDouble();
  if (!std::isfinite(number)) return value;
  if (const std::optional<int64_t> scaled = ScaledOfDoubleWithin(number, field.decimals)) {
    const std::string text = ScaledDecimalText(*scaled, field.decimals);
    double nearest = number;
    std::from_chars(text.data(), text.data() + text.size(), nearest);
    return Variant(nearest);
  }
  const std::string shortest = ShortestDoubleText(number);
  const std::optional<TDecimalShape> shape = DecimalShapeOf(shortest);
  // Past 15 digits the double's own text says no more than the nearest decimal: the
  // database takes that.
  if (shape && shape->places > field.decimals && shape->integer_digits + shape->places <= 15)
    throw EqelInexactDecimalError("Value " + shortest + " for field " + field.name + " has more than " +
                                  std::to_string(field.decimals) + " decimal places");
  return value;
}

// 8-bit and OLE strings count as one type.
VarType ComparableType(VarType type) {
  return type == VarType::kOleStr ? VarType::kString : type;
}

}  // namespace

int32_t TqelInput::GetParamIndex(const char* name) {
  return params_.GetFieldIndex(TextArg(name));
}

int32_t TqelInput::GetParamCount() {
  return params_.GetFieldCount();
}

void TqelInput::GetParamName(int32_t index, IqelString** result) {
  PutQelString(params_.GetFieldInfo(index).name, result);
}

int32_t TqelInput::RequireParam(std::string_view name, std::string_view message) {
  const int32_t index = params_.GetFieldIndex(name);
  if (index < 0) throw Exception("Field " + std::string(name) + std::string(message));
  return index;
}

// A nested recordset comes as a data cursor that owns a copy of it; text and binary
// values without a size come as a stream over the stored bytes; anything else as the
// recordset reads it, with empty texts unassigned. Only A and I fields are read as
// streams: a Boolean or number whose definition carries no size is still a value.
Variant TqelInput::ReadParam(int32_t index) {
  const TFieldInfo& field = params_.GetFieldInfo(index);
  if (field.letter == 'R') {
    const ComPtr<IqelData> nested(
        new TqelRecordsetAdapter(GetNestedRecordset(params_, field.name)));
    return Variant::Interface(nested.Get());
  }
  if (field.size == 0 && IsBlobLetter(field.letter)) {
    std::unique_ptr<TStream> blob =
        CreateBlobStream(params_, field.name, TqelBlobStream::kReadMode);
    if (!blob) return Variant();
    return Variant::Interface(MakeOleStream(std::move(blob)).Get());
  }
  Variant value = params_.GetFieldValue(index);
  if (value.IsString() && value.AsString().empty()) return Variant();
  return value;
}

void TqelInput::GetParamValue(int32_t index, TqelVarData* result) {
  FromVariant(ReadParam(index)).CopyTo(result);
}

void TqelInput::GetParamValueByName(const char* name, TqelVarData* result) {
  FromVariant(ReadParam(RequireParam(TextArg(name), " not found in input"))).CopyTo(result);
}

void TqelInput::GetParamData(const char* name, IqelWriteData** result) {
  static constexpr char kMessage[] = " not found in input or is not a recordset";
  const int32_t index = RequireParam(TextArg(name), kMessage);
  const TFieldInfo& field = params_.GetFieldInfo(index);
  if (field.letter != 'R') throw Exception("Field " + std::string(TextArg(name)) + kMessage);
  *result = ComPtr<IqelWriteData>(new TqelRecordsetAdapter(GetNestedRecordset(params_, field.name)))
                .Detach();
}

void TqelInput::WriteParamField(int32_t index, const TqelVarData* value) {
  params_.WriteField(index, value ? RecordsetValueOf(*value) : Variant());
}

void TqelInput::WriteParamFieldByName(const char* name, const TqelVarData* value) {
  WriteParamField(params_.GetFieldIndex(TextArg(name)), value);
}

void TqelInput::GetParamTyped(const char* name, TqelVarData* value, int32_t* data_type) {
  const int32_t index = params_.GetFieldIndex(TextArg(name));
  if (index < 0) {
    VarData::Null().CopyTo(value);
    *data_type = 0;
    return;
  }
  const TFieldInfo& field = params_.GetFieldInfo(index);
  Variant read = ReadParam(index);
  if (VarHasValue(read) &&
      ComparableType(read.Type()) != ComparableType(TqelRecordset::FieldDefVarType(
                                         field.letter, field.size, field.decimals))) {
    throw EqelInputError("Type of parameter " + std::string(TextArg(name)) + " in " +
                         full_method_name_ + " is not of expected type");
  }
  read = DecimalOfPlaces(field, read);
  if (field.letter == 'B') {
    if (VarHasValue(read)) read = Variant(std::string(read.AsBool() ? "T" : "F"));
    *data_type = FieldTypeCodeOf('A', 1, 0);
  } else {
    *data_type = FieldTypeCodeOf(field.letter, field.size, field.decimals);
  }
  FromVariant(read).CopyTo(value);
}

void TqelInput::GetParamAsString(const char* name, IqelString** result) {
  const int32_t index = RequireParam(TextArg(name), " not found in input");
  const Variant value = ReadParam(index);
  if (value.IsInterface()) {
    const bool stream = static_cast<bool>(QueryAs<IOleStream>(value.AsInterface(), IID_IOleStream));
    PutQelString(stream ? OleStreamText(value.AsInterface()) : std::string(), result);
  } else if (IsFloatType(value.Type())) {
    // Every digit of the decimal the field holds, not the general form's fifteen.
    const TFieldInfo& field = params_.GetFieldInfo(index);
    const int32_t places = field.kind == TFieldKind::kMoney ? 4 : std::max<int32_t>(field.decimals, 0);
    const double number = DecimalOfPlaces(field, value).AsDouble();
    PutQelString(std::fabs(number) < 1e18 ? DecimalTextOfDouble(number, places).value_or(FormatFloat(number))
                                          : FormatFloat(number),
                 result);
  } else {
    PutQelString(VarToText(value), result);
  }
}

int32_t TqelInput::GetParamsCrc() {
  return static_cast<int32_t>(params_.GetDataCrc());
}

}  // namespace qel
