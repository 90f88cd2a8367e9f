/*
 * Carries out what a JavaScript method asks for while it runs, using the call's data pool and
 * output, and turns data sets into JSON and back. Each line received passes through HandleMessage,
 * TNodeMessage::Parse and Handle, which gives the reply line. Data sets opened by the method stay
 * in commands_ under their request id, so later lines can fetch from them, write to them or pass
 * them as parameters. RowsToJson and its helpers make the JSON sent out, and WriteJson stores the
 * JSON that comes in. This state belongs to one call: Invoke sets it and Clear drops it.
 */
#include "server/methods/js_invoker.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "contract/dynamic_struct.h"
#include "contract/dynamic_struct_array.h"
#include "contract/library_name.h"
#include "foundation/ansi.h"
#include "foundation/failure_class.h"
#include "foundation/json.h"
#include "recordset/date_time.h"
#include "recordset/recordset.h"
#include "recordset/var_data.h"

namespace qel {
namespace {

std::string Quoted(std::string_view text) {
  // Escapes first and converts to UTF-8 afterwards: texts are ANSI on this side and UTF-8 on the
  // JavaScript side.
  return "\"" + EncodeUTF8FromAnsi(EscapeJSONString(text)) + "\"";
}

// Makes the part before the payload: type "fetch_response" and id "7" give
// fetch_response-{"requestId":"7"}: and the payload follows directly.
std::string RequestHeader(const std::string& type, const std::string& request_id) {
  return type + "-{\"requestId\":" + Quoted(request_id) + "}:";
}

std::string NumberText(double value) {
  // JSON has no form for infinity or NaN. Finite values get the shortest digits that read back as
  // the same double, whatever the locale.
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : "null";
}

// The zone offset of a local wall-clock moment, as "+hh:mm".
std::string ZoneOffset(const TDateParts& parts) {
  std::tm local{};
  local.tm_year = parts.year - 1900;
  local.tm_mon = parts.month - 1;
  local.tm_mday = parts.day;
  local.tm_hour = parts.hour;
  local.tm_min = parts.minute;
  local.tm_sec = parts.second;
  // A negative value lets mktime decide whether daylight saving time applied at that moment, so
  // the offset is that of the date itself and not of today.
  local.tm_isdst = -1;
  long offset = 0;
  // If mktime cannot convert the moment, the offset stays 0 and "+00:00" is written.
  if (std::mktime(&local) != static_cast<std::time_t>(-1)) offset = local.tm_gmtoff;
  const char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  char text[32];
  // An offset of -10800 seconds gives "-03:00", and 19800 gives "+05:30". The sign is taken off
  // first so that hours and minutes are divided as positive numbers.
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", sign, (offset / 3600) % 100, (offset / 60) % 60);
  return text;
}

// The result includes its JSON quotes. Only the date-time form carries a zone offset; a plain date
// or time is written without one.
std::string DateText(double days, int32_t type_code) {
  const TDateParts parts = DecodeDateTime(days);
  char text[80];
  if (type_code == field_type_code::kDate) {
    std::snprintf(text, sizeof text, "\"%04d-%02d-%02d\"", parts.year, parts.month, parts.day);
  } else if (type_code == field_type_code::kTime) {
    std::snprintf(text, sizeof text, "\"%02d:%02d:%02d\"", parts.hour, parts.minute, parts.second);
  } else {
    std::snprintf(text, sizeof text, "\"%04d-%02d-%02dT%02d:%02d:%02d%s\"", parts.year, parts.month,
                  parts.day, parts.hour, parts.minute, parts.second, ZoneOffset(parts).c_str());
  }
  return text;
}

std::string FieldName(IqelData* data, int32_t index) {
  ComPtr<IqelString> name;
  data->GetFieldName(index, name.Receive());
  return ToStdString(name.Get());
}

std::string RowObject(IqelData* data, int32_t depth);

std::string NestedRows(IqelData* data, const std::string& name, int32_t depth) {
  // The outer row has depth 0 and each nested set adds one. Sets below the limit are written as
  // null, which keeps the recursion bounded.
  if (depth >= TJsInvoker::kMaxWriterDepth) return "null";
  ComPtr<IqelData> nested;
  data->GetNestedData(name.c_str(), nested.Receive());
  if (!nested) return "null";
  std::string rows = "[";
  bool first = true;
  // Starts from the first record wherever the nested cursor stood, and leaves it at the end.
  for (nested->First(); nested->GetEof() == kLongFalse; nested->Next()) {
    if (!first) rows += ",";
    rows += RowObject(nested.Get(), depth + 1);
    first = false;
  }
  return rows + "]";
}

std::string ValueJson(IqelData* data, int32_t index, int32_t depth) {
  // Handled before any value is read, because a nested set is written as a list of rows and not as
  // a single value.
  if (data->IsRecordsetField(index)) return NestedRows(data, FieldName(data, index), depth);
  VarData value;
  data->GetFieldValue(index, value.Out());
  if (value.IsNull() || value.IsEmpty()) return "null";
  const int32_t code = data->GetFieldType(index);
  if (value.IsInterface()) {
    // Long texts come as streams; blobs have no JSON form here.
    std::string bytes;
    if (code == field_type_code::kBlob || !TqelRecordset::ReadStreamInterface(value.AsInterface(), bytes))
      return "null";
    return Quoted(bytes);
  }
  // The order of the tests from here on matters: booleans and dates are picked out before the
  // general text and number tests, so a column declared as a date is written as a date whatever
  // type its value has.
  if (value.Type() == var_code::kBoolean) return value.AsBool() ? "true" : "false";
  if (code == field_type_code::kDate || code == field_type_code::kTime ||
      code == field_type_code::kDateTime || value.Type() == var_code::kDate)
    return DateText(value.AsDouble(), code == 0 ? field_type_code::kDateTime : code);
  if (value.IsText()) return Quoted(value.AsString());
  if (VarDataIsInteger(*value.In())) return std::to_string(value.AsInt64());
  if (VarDataIsReal(*value.In())) return NumberText(value.AsDouble());
  return "null";
}

// The current row: members separated by ", ".
std::string RowObject(IqelData* data, int32_t depth) {
  std::string row = "{";
  const int32_t fields = data->GetFieldCount();
  for (int32_t i = 0; i < fields; ++i) {
    if (i) row += ", ";
    row += Quoted(FieldName(data, i)) + ":" + ValueJson(data, i, depth);
  }
  return row + "}";
}

// A member of a JSON object as text; numbers as written.
std::string MemberText(const TJSONbase* object, std::string_view name) {
  // A null object, a missing member and a JSON null all give the empty text, so callers need no
  // checks of their own.
  const TJSONbase* member = object ? object->GetChild(name) : nullptr;
  if (!member || member->GetKind() == TJSONKind::kNull) return {};
  if (member->GetKind() == TJSONKind::kString) return member->GetValue().AsString();
  return member->GetText();
}

int32_t MemberInt(const TJSONbase* object, std::string_view name, int32_t default_value) {
  const std::string text = MemberText(object, name);
  if (text.empty()) return default_value;
  int32_t value = default_value;
  // On text that is no number, or one too large for 32 bits, from_chars leaves value at the
  // default. It reads only the leading digits, so "12.5" gives 12.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

VarData ParamValue(const TJSONbase& element) {
  switch (element.GetKind()) {
    case TJSONKind::kNull: return VarData::Null();
    case TJSONKind::kString: return VarData(element.GetValue().AsString());
    case TJSONKind::kBoolean: return VarData(element.GetValue().AsBool());
    case TJSONKind::kInteger: return VarData(static_cast<int32_t>(element.GetValue().AsInt64()));
    case TJSONKind::kFloat: {
      const Variant value = element.GetValue();
      // A number of this kind may still hold a whole value; it is passed on as a 64-bit integer,
      // since a double keeps whole numbers exact only up to 2 to the power of 53.
      return value.IsInteger() ? VarData(value.AsInt64()) : VarData(value.AsDouble());
    }
    default: break;
  }
  // Objects end here as well; those that name another request are picked out by Handle before this
  // is called.
  throw Exception("A query parameter cannot be a list");
}

VarData EventValue(const Variant& value) {
  if (value.IsNull()) return VarData::Null();
  if (value.Type() == VarType::kBoolean) return VarData(value.AsBool());
  if (value.IsString()) return VarData(value.AsString());
  if (value.IsInteger()) {
    const int64_t number = value.AsInt64();
    // Uses the 32-bit type wherever the number fits: 2147483647 stays 32-bit, 2147483648 becomes
    // 64-bit.
    return number >= INT32_MIN && number <= INT32_MAX ? VarData(static_cast<int32_t>(number))
                                                     : VarData(number);
  }
  return VarData(value.AsDouble());
}

// The deepest nesting of lists in a JSON text.
int32_t ListDepth(std::string_view json) {
  int32_t depth = 0;
  int32_t deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']') {
      --depth;
    }
  }
  return deepest;
}

// One level of rows being written: a data set, or the call's output.
struct TRowWriter {
  ComPtr<IqelWriteData> data;  // null: the output
  std::string key;             // the member the level was opened under
};


}  // namespace

// Splits a line of the form type-{header}:payload, where the header may be absent.
// query-{"requestId":"7"}:{"command":"..."} gives the type "query", the request id "7" and the
// rest as payload. Nothing is refused here: a part that is missing comes back empty.
TNodeMessage TNodeMessage::Parse(std::string_view line) {
  TNodeMessage message;
  size_t at = 0;
  while (at < line.size() && line[at] != '-' && line[at] != ':') ++at;
  message.type = std::string(line.substr(0, at));
  if (at < line.size() && line[at] == '-') {
    ++at;
    if (at < line.size() && line[at] == '{') {
      // The header is one flat object; a string in it may hold braces.
      const size_t start = at;
      bool in_string = false;
      for (; at < line.size(); ++at) {
        const char c = line[at];
        if (in_string) {
          if (c == '\\') ++at;
          else if (c == '"') in_string = false;
        } else if (c == '"') {
          in_string = true;
        } else if (c == '}') {
          break;
        }
      }
      // Takes the closing brace along when there is one; an unclosed header runs to the end of the
      // line and leaves no payload.
      message.header = std::string(line.substr(start, at - start + (at < line.size() ? 1 : 0)));
      if (at < line.size()) ++at;
    }
    while (at < line.size() && line[at] != ':') ++at;
  }
  if (at < line.size() && line[at] == ':') message.payload = std::string(line.substr(at + 1));
  if (!message.header.empty()) {
    try {
      const std::unique_ptr<TJSONbase> header = ParseJSON(message.header);
      message.request_id = MemberText(header.get(), "requestId");
    } catch (const EJSONError&) {
      // A header that cannot be read is treated like one without an id, and the message is still
      // handled.
      message.request_id.clear();
    }
  }
  return message;
}

// Writes from the current record on, at most kRowsPerBatch records, and leaves the cursor on the
// first one not written. The next fetch on the same data set therefore carries on where this one
// ended.
std::string TJsInvoker::RowsToJson(IqelData* data) {
  std::string rows;
  int32_t written = 0;
  for (; data->GetEof() == kLongFalse && written < kRowsPerBatch; data->Next(), ++written) {
    if (written) rows += ",";
    rows += RowObject(data, 0);
  }
  if (written) rows += " ";
  return rows;
}

std::string TJsInvoker::WrappedRows(IqelData* data, const std::string& request_id) {
  // Has to come before the end test below, because writing the rows moves the cursor. A batch that
  // ends exactly on the last record thus already reports eof as true.
  const std::string rows = RowsToJson(data);
  return "{\"requestId\":" + Quoted(request_id) + ",\"rows\":[" + rows +
         "],\"eof\":" + (data->GetEof() != kLongFalse ? "true" : "false") + "}";
}

// For "sample.customers.list" the module is "./sample.customers" and the exported function "list".
// "args" holds the current parameter row as its one element, or nothing when the input has no
// fields or no record.
std::string TJsInvoker::InvokeLine(const std::string& full_name, IqelInput* input) {
  const TQELQualifiedName name = SplitQualifiedName(full_name);
  std::string args;
  // The call's own parameter row: the pipeline runs the method once per row.
  if (const ComPtr<IqelData> row = QueryAs<IqelData>(input, IID_IqelData);
      row && row->GetFieldCount() > 0 && row->GetEof() == kLongFalse)
    args = RowObject(row.Get(), 0);
  std::string library = name.library;
  // The module name carries "_" wherever the library name has "!".
  for (char& c : library) c = c == '!' ? '_' : c;
  return "invoke:{\"moduleName\":" + Quoted("./" + library + "." + name.object) +
         ",\"exportedFunctionName\":" + Quoted(name.method) + ",\"args\":[" + args + "]}";
}

void TJsInvoker::Invoke(const std::string& full_name, IqelInput* input, IqelOutput* output,
                        IqelDataPool* data_pool) {
  // Kept in members because Handle and WriteJson need them while messages arrive during the call.
  data_pool_ = data_pool;
  output_ = output;
  try {
    InvokeModule(full_name, input, output, data_pool);
  } catch (...) {
    // Clears on failure too, so that neither the data sets nor the pointers of this call are still
    // there for the next one.
    Clear();
    throw;
  }
  Clear();
}

void TJsInvoker::Clear() {
  commands_.clear();
  data_pool_ = nullptr;
  output_ = nullptr;
}

// Gives the reply to one line and returns whether the call goes on. An EJsError is passed to the
// caller and ends the call; any other standard exception becomes an error reply, so the JavaScript
// method can catch it and continue. An empty reply means there is nothing to send back.
bool TJsInvoker::HandleMessage(std::string_view line, std::string& reply) {
  reply.clear();
  const TNodeMessage message = TNodeMessage::Parse(DecodeUTF8ToAnsi(line));
  bool go_on = true;
  try {
    reply = Handle(message, go_on);
  } catch (const EJsError&) {
    throw;
  } catch (const std::exception& e) {
    reply = "error:{\"message\":" + Quoted(TextWithClassWords(e)) + "}";
    go_on = true;
  }
  return go_on;
}

std::string TJsInvoker::Handle(const TNodeMessage& message, bool& go_on) {
  const std::string& id = message.request_id;
  if (message.type == "create_data") {
    const std::unique_ptr<TJSONbase> fields = ParseJSON(message.payload);
    if (!fields || fields->GetKind() != TJSONKind::kList) throw Exception("create_data needs a list of fields");
    const ComPtr<IqelDynamicStructArray> structs = JsonToStructs(*fields);
    ComPtr<IqelData> data;
    data_pool_->CreateStructArrayData(structs.Get(), data.Receive());
    // A data set already kept under the same id is replaced and its reference released.
    commands_[id] = data;
    return RequestHeader("create_data", id);
  }
  if (message.type == "query") {
    const std::unique_ptr<TJSONbase> request = ParseJSON(message.payload);
    const TJSONbase* command_text = request ? request->GetChild("command") : nullptr;
    if (!command_text || command_text->GetKind() != TJSONKind::kString) throw Exception("query needs a command");
    ComPtr<IqelData> data;
    data_pool_->CreateData("", data.Receive());
    const ComPtr<IqelCommand> command = QueryAs<IqelCommand>(data.Get(), IID_IqelCommand);
    if (!command) throw Exception("The data pool gave no command");
    if (const TJSONbase* params = request->GetChild("params"); params && params->GetKind() == TJSONKind::kObject) {
      for (int32_t i = 0; i < params->GetCount(); ++i) {
        const std::string& name = params->GetName(i);
        const TJSONbase& value = *params->GetItem(i);
        // An object with a requestId stands for a data set opened earlier in this call, and that
        // data set itself is passed as the parameter. An id that is not known fails the query
        // before it is executed.
        if (value.GetKind() == TJSONKind::kObject && value.GetChild("requestId")) {
          const auto found = commands_.find(MemberText(&value, "requestId"));
          if (found == commands_.end()) throw Exception("Command not found");
          command->SetParamInterface(name.c_str(), found->second.Get());
        } else {
          command->SetParam(name.c_str(), ParamValue(value).In());
        }
      }
    }
    command->Execute(command_text->GetValue().AsString().c_str());
    // Stored only after Execute succeeded, so a failing query leaves whatever was kept under the
    // id as it was.
    commands_[id] = data;
    return RequestHeader("query_response", id) + WrappedRows(data.Get(), id);
  }
  if (message.type == "fetch" || message.type == "fetch_first") {
    const auto found = commands_.find(id);
    if (found == commands_.end())
      return RequestHeader("error", id) + "{\"message\":\"Request not found\"}";
    // Rewinds first; apart from that both types return the next batch from where the cursor
    // stands.
    if (message.type == "fetch_first") found->second->First();
    return RequestHeader("fetch_response", id) + WrappedRows(found->second.Get(), id);
  }
  if (message.type == "output") {
    // Rows with the id of a kept data set go into that set; with no id, or one that is not kept,
    // they go to the call's output.
    const auto found = id.empty() ? commands_.end() : commands_.find(id);
    if (found == commands_.end()) {
      WriteJson(message.payload, nullptr);
    } else {
      const ComPtr<IqelWriteData> writable = QueryAs<IqelWriteData>(found->second.Get(), IID_IqelWriteData);
      if (!writable) throw Exception("Dataset is readonly");
      WriteJson(message.payload, writable.Get());
    }
    return {};
  }
  // An output line gets an empty reply; this one echoes its id, which gives the sender something
  // to wait for.
  if (message.type == "output_confirm") return RequestHeader("output_confirm", id);
  if (message.type == "response") {
    // The call has ended on the JavaScript side: a failure here ends it on this side too.
    go_on = false;
    // A method that returns nothing sends a blank payload, and nothing is written to the output.
    if (message.payload.find_first_not_of(" \t\r") == std::string::npos) return {};
    try {
      WriteJson(message.payload, nullptr);
    } catch (const std::exception& e) {
      throw EJsError(std::string("The method's answer does not fit its result: ") + e.what());
    }
    return {};
  }
  if (message.type == "error") {
    std::unique_ptr<TJSONbase> error;
    try {
      error = ParseJSON(message.payload);
    } catch (const EJSONError& e) {
      // Thrown as EJsError, so an error message that cannot be read still ends the call.
      throw EJsError("JSON Error:" + e.Message() + " on " + message.payload);
    }
    const std::string text = MemberText(error.get(), "message");
    // A failure of the server's that the method let through keeps its class: its words
    // say it (see TextWithClassWords).
    RaiseIfClassified({}, text);
    throw EJsError(text.empty() ? "Erro geral" : text);
  }
  return {};
}

// Stores rows as the parser meets them; a null data means the call's output. For
// {"id":1,"items":[{"n":2}]} the outer object opens a level, "id" is set, the list opens a nested
// set under "items", its object is appended and posted, the end of the list stores the set in
// "items", and the end of the outer object posts the row.
void TJsInvoker::WriteJson(std::string_view json, IqelWriteData* data) {
  std::vector<TRowWriter> stack;
  std::string key;
  bool single_row = false;
  auto set_field = [&](const VarData& value) {
    TRowWriter& current = stack.back();
    if (current.data) current.data->SetFieldValueByName(key.c_str(), value.In());
    else output_->SetFieldValueByName(key.c_str(), value.In());
  };
  auto open = [&](ComPtr<IqelWriteData> target) {
    if (static_cast<int32_t>(stack.size()) >= kMaxWriterDepth)
      throw Exception("Rows nest deeper than " + std::to_string(kMaxWriterDepth) + " levels");
    // The member name is saved with the level, because key is overwritten by the names inside the
    // nested rows.
    stack.push_back(TRowWriter{std::move(target), key});
  };
  if (!data && !output_) throw Exception("No output to write rows into");
  // Refused before anything is written, so that no half of the rows is left behind.
  if (ListDepth(json) > kMaxWriterDepth)
    throw Exception("Rows nest deeper than " + std::to_string(kMaxWriterDepth) + " levels");
  ParseJSON(json, [&](TJSONEvent event, const Variant& value) {
    switch (event) {
      case TJSONEvent::kListStart: {
        // The outermost list stands for the target itself, so it opens no nested set.
        if (stack.empty()) {
          open(ComPtr<IqelWriteData>(data));
          break;
        }
        ComPtr<IqelWriteData> nested;
        if (stack.back().data) {
          ComPtr<IqelData> read;
          stack.back().data->GetNestedData(key.c_str(), read.Receive());
          // A data set gives its nested set as a readable one, so the writing interface has to be
          // asked for; the output gives a writable set directly.
          nested = QueryAs<IqelWriteData>(read.Get(), IID_IqelWriteData);
        } else {
          output_->GetNestedData(key.c_str(), nested.Receive());
        }
        if (!nested) throw Exception("Dataset is readonly");
        open(std::move(nested));
        break;
      }
      case TJSONEvent::kListEnd: {
        TRowWriter finished = std::move(stack.back());
        stack.pop_back();
        // A finished nested set is stored as text in the field of the level above. The outermost
        // list has no level above it, so nothing is saved for it.
        if (!stack.empty() && finished.data) {
          ComPtr<IqelString> saved;
          finished.data->SaveToString(saved.Receive());
          // Puts back the name the list was opened under, since set_field writes to the field
          // named by key.
          key = finished.key;
          set_field(VarData(ToStdString(saved.Get())));
        }
        break;
      }
      case TJSONEvent::kObjectStart:
        if (stack.empty()) {
          // A lone object instead of a list is taken as one row. It opens the level itself, and
          // the flag tells the object's end to close it.
          single_row = true;
          open(ComPtr<IqelWriteData>(data));
        }
        // Only data sets are told of a new row; the output gets its fields straight away and a
        // Post at the end of the object.
        if (stack.back().data) stack.back().data->Append();
        break;
      case TJSONEvent::kObjectEnd:
        if (stack.back().data) stack.back().data->Post();
        else output_->Post();
        // The size test keeps the ends of rows in nested lists from closing the outer level.
        if (single_row && stack.size() == 1) stack.pop_back();
        break;
      case TJSONEvent::kName:
        key = value.AsString();
        break;
      case TJSONEvent::kString:
      case TJSONEvent::kBoolean:
      case TJSONEvent::kNumber:
        // Nothing is open to take a value that stands alone, outside any object or list.
        if (stack.empty()) throw Exception("Rows must be objects");
        set_field(EventValue(value));
        break;
    }
  });
}

// Turns a list of field definitions into the structure for CreateStructArrayData, calling itself
// for nested record fields.
ComPtr<IqelDynamicStructArray> TJsInvoker::JsonToStructs(const TJSONbase& fields) {
  ComPtr<IqelDynamicStructArray> structs = CreateDynamicStructArray();
  for (int32_t i = 0; i < fields.GetCount(); ++i) {
    const TJSONbase* field = fields.GetItem(i);
    if (field->GetKind() != TJSONKind::kObject) throw Exception("A field definition must be an object");
    const std::string name = MemberText(field, "name");
    const TJSONbase* children = field->GetChild("struct");
    // A field with a list under "struct" is a nested set; its format, size and decimals are not
    // read.
    if (children && children->GetKind() == TJSONKind::kList) {
      structs->Add(CreateRecordDynamicStruct(name, JsonToStructs(*children).Get()).Get());
      continue;
    }
    const std::string format = MemberText(field, "format");
    // Only the first character of the format counts. A definition with just a name, such as
    // {"name":"code"}, gets format 'A', size 1000 and 0 decimals.
    structs->Add(CreateDynamicStruct(name, format.empty() ? 'A' : format[0], MemberInt(field, "size", 1000),
                                     MemberInt(field, "decimals", 0))
                     .Get());
  }
  return structs;
}

}  // namespace qel
