// Helpers for driving recordsets through the server-object interfaces as a method does:
// adapters over small recordsets, values and texts read back from the interfaces.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stream/ole_stream.h"
#include "recordset/recordset.h"
#include "recordset/recordset_adapter.h"
#include "recordset/recordset_fixtures.h"
#include "recordset/var_data.h"

namespace qel::testing {

// An adapter that owns a new recordset of these fields, with one counted reference.
inline ComPtr<TqelRecordsetAdapter> AdapterOver(const std::vector<FieldShape>& fields,
                                                const std::string& full_name = "T.O.M") {
  return ComPtr<TqelRecordsetAdapter>(new TqelRecordsetAdapter(MakeRecordset(fields, full_name)));
}

inline ComPtr<TqelRecordsetAdapter> AdapterOver(std::unique_ptr<TqelRecordset> recordset) {
  return ComPtr<TqelRecordsetAdapter>(new TqelRecordsetAdapter(std::move(recordset)));
}

inline VarData ValueOf(IqelData& data, int32_t index) {
  VarData value;
  data.GetFieldValue(index, value.Out());
  return value;
}

inline VarData ValueOf(IqelData& data, const char* name) {
  VarData value;
  data.GetFieldValueByName(name, value.Out());
  return value;
}

inline std::string TextOf(IqelData& data, const char* name) {
  ComPtr<IqelString> text;
  data.GetFieldAsString(name, text.Receive());
  return ToStdString(text.Get());
}

inline std::string NameOf(IqelData& data, int32_t index) {
  ComPtr<IqelString> text;
  data.GetFieldName(index, text.Receive());
  return ToStdString(text.Get());
}

inline std::vector<std::string> FieldNames(IqelData& data) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < data.GetFieldCount(); ++i) names.push_back(NameOf(data, i));
  return names;
}

// The operating-system stream a value holds, or none.
inline ComPtr<IOleStream> StreamOf(const VarData& value) {
  return QueryAs<IOleStream>(value.AsInterface(), IID_IOleStream);
}

inline ComPtr<IqelData> DataOf(const VarData& value) {
  return QueryAs<IqelData>(value.AsInterface(), IID_IqelData);
}

// Values of one field over every row, read through the interface.
inline std::vector<std::string> Column(IqelData& data, const char* name) {
  std::vector<std::string> texts;
  for (data.First(); data.GetEof() == kLongFalse && texts.size() < 1000; data.Next()) {
    texts.push_back(TextOf(data, name));
  }
  return texts;
}

}  // namespace qel::testing
