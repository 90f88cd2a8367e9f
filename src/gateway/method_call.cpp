// A REST or OData method call: the path names a method, an entity set (the verb picks
// its method, the key fills its key parameters) or a function import of the library's
// document; its parameters come from the query string, a key, inline parameters and the
// JSON body; a GET runs only what reads; options a method cannot apply are refused; the
// result goes out as the verb says (204, 202, 201 with the new entity's "uri", the one
// entity of a key, or the rows). A path that names no method goes to the universes.
#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "contract/interface.h"
#include "contract/interface_lib.h"
#include "contract/interface_registry.h"
#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "foundation/json.h"
#include "foundation/trimmed.h"
#include "gateway/gateway_internal.h"
#include "gateway/http_gateway.h"
#include "gateway/json_params.h"
#include "gateway/odata_translation.h"
#include "gateway/read_only_methods.h"
#include "gateway/service_metadata.h"
#include "http/http_text.h"
#include "http/odata_values.h"
#include "http/odata_writer.h"
#include "platform/program.h"
#include "recordset/recordset.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"
#include "recordset/variant_convert.h"
#include "server/pipeline/request_tags.h"

namespace qel {

void gateway_internal::SplitDataSource(const std::string& name, std::string& alias, std::string& method) {
  // Only the first segment names a data source: a ":" after a dot, a parenthesis or a quote
  // belongs to a key or a name ("calendar(datetime'2026-01-05T00:00')").
  const size_t colon = name.find_first_of(":.('");
  if (colon == std::string::npos || name[colon] != ':') {
    alias.clear();
    method = name;
  } else {
    alias = name.substr(0, colon);
    method = name.substr(colon + 1);
  }
}

void gateway_internal::PostRow(TqelRecordset& params) {
  if (!params.AppendPending()) return;
  if (!params.RowModified() && params.GetFieldCount() > 0) params.StoreFieldValue(0, Variant::Null());
  params.Post();
  if (params.GetFieldCount() == 0 && params.GetRecordCount() == 0) params.AppendValues({});
}

namespace {

// A method of a library, also one its file gained since this process last read it.
bool KnownMethod(const std::string& method) {
  return QELInterfaces().InterfaceExists(method) ||
         (QELInterfaces().CatchUp(method) && QELInterfaces().InterfaceExists(method));
}

bool ReservedMethod(std::string_view method) { return !ReservedMethodReason(method).empty(); }

// A method's $select names the fields it answers: they carry the visible flag that the
// OData writer picks fields by, beside those the method's contract shows anyway.
void MarkSelectedFields(TqelRecordset& result, const std::string& select) {
  TQELSymbolDefs* defs = result.GetFieldDefs();
  if (select.empty() || defs == nullptr) return;
  std::vector<std::string> names;
  ODataSelectToList(select, names);
  for (int32_t i = 0; i < defs->GetCount(); ++i) {
    TQELSymbolDef& def = defs->GetItem(i);
    for (const std::string& name : names) {
      if (!AnsiSameText(Trimmed(name), def.Name()) && !AnsiSameText(Trimmed(name), def.GetAlias())) continue;
      def.SetFlags(def.Flags() | kSymbolVisible);
      break;
    }
  }
}

// "a=1,b='x,y'" as name and value pairs; commas inside quotes belong to the value.
std::vector<std::pair<std::string, std::string>> SplitInlineParameters(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  bool quoted = false;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] == '\'') quoted = !quoted;
    if (i < text.size() && (quoted || text[i] != ',')) continue;
    const std::string pair = Trimmed(text.substr(start, i - start));
    start = i + 1;
    if (pair.empty()) continue;
    const size_t equals = pair.find('=');
    if (equals == std::string::npos) throw Exception("Parameter without a name: " + pair);
    // Read from the decoded path (the system's text): escaped again for the query's
    // decoding, as UTF-8.
    std::string value;
    for (const char c : AnsiToUtf8(Trimmed(pair.substr(equals + 1))))
      value += c == '%' ? "%25" : c == '+' ? "%2B" : std::string(1, c);
    pairs.emplace_back(Trimmed(pair.substr(0, equals)), value);
  }
  return pairs;
}

// A parameter value as a client writes a literal in the query string: a quoted text
// ('Porto', with '' for a quote) or a typed one (datetime'2020-01-02T00:00') is its text.
std::string LiteralValue(const std::string& value) {
  const size_t quote = value.find('\'');
  if (quote == std::string::npos || value.size() < quote + 2 || value.back() != '\'') return value;
  const std::string prefix = LowerText(value.substr(0, quote));
  if (!prefix.empty() && prefix != "datetime" && prefix != "datetimeoffset" && prefix != "time" &&
      prefix != "guid")
    return value;
  std::string text;
  for (size_t i = quote + 1; i + 1 < value.size(); ++i) {
    if (value[i] == '\'') {
      // A lone quote inside is no literal: the value stays as it came.
      if (i + 2 >= value.size() || value[i + 1] != '\'') return value;
      ++i;
    }
    text += value[i];
  }
  return text;
}

// The contract type a verb asks of an entity set's methods.
uint8_t VerbKind(const std::string& verb) {
  if (verb == "GET") return TQELInterface::kRead;
  if (verb == "POST") return TQELInterface::kCreate;
  if (verb == "PUT" || verb == "MERGE" || verb == "PATCH") return TQELInterface::kUpdate;
  if (verb == "DELETE") return TQELInterface::kDelete;
  return 0;
}

// "library.object" names an entity set when the object has a descriptor: the verb picks
// the method of the set whose contract is the verb's. Any other name comes back as it is.
std::string ResolveVerbMethod(const std::string& verb, const std::string& name) {
  const size_t dot = name.find('.');
  if (dot == std::string::npos || dot == 0) return name;
  const uint8_t kind = VerbKind(verb);
  TQELInterfaces& registry = QELInterfaces();
  TQELInterfaceLib* library = nullptr;
  try {
    library = &registry.LockLibrary(name.substr(0, dot));
  } catch (const std::exception&) {
    return name;
  }
  std::string resolved = name;
  try {
    const std::string descriptor = library->GetDescriptorName(name.substr(dot + 1));
    TQELInterface* set = descriptor.empty() ? nullptr : library->FindInterface(descriptor);
    if (set != nullptr) {
      for (const std::string& method : set->GetDependentInterfaces()) {
        TQELInterface* candidate = registry.FindInterface(method);
        if (candidate != nullptr && candidate->GetContractType() == kind) {
          resolved = method;
          break;
        }
      }
    }
  } catch (...) {
    registry.UnlockLibrary(*library);
    throw;
  }
  registry.UnlockLibrary(*library);
  return resolved;
}

// The names of the method's key parameters (flag bit 4, or the key type "+").
std::vector<std::string> KeyParameters(const std::string& method) {
  std::vector<std::string> names;
  TqelRecordset parameters(TStructureKind::kParameters);
  parameters.SetStructure(method);
  const TQELSymbolDefs* definitions = parameters.GetFieldDefs();
  for (int32_t i = 0; i < definitions->GetCount(); ++i) {
    const TQELSymbolDef& definition = definitions->GetItem(i);
    if ((definition.Flags() & 0x0010) != 0 || definition.Format() == '+')
      names.push_back(definition.Name());
  }
  return names;
}

// The query options of the request that a method's rows cannot be put through (it answers
// them as it reads them, whole), as the client named them, or "": a method road refuses
// them rather than answer as though they held.
std::string OptionsAMethodCannotApply(const TqelHttpServerRequest& request) {
  static const char* const kOptions[] = {"$filter", "$orderby", "$order", "$expand", "$search", "$apply"};
  std::vector<std::string> named;
  for (size_t i = 0; i < request.query_names.size(); ++i) {
    const std::string& name = request.query_names[i];
    if (request.query_values[i].empty() || std::find(named.begin(), named.end(), name) != named.end()) continue;
    for (const char* option : kOptions)
      if (name == option) named.push_back(name);
  }
  std::string text;
  for (const std::string& name : named) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// A text longer than its parameter would reach the database and fail there as the
// database's fault: it is refused as the request's, naming the parameter and its size.
void CheckTextSizes(TqelRecordset& parameters) {
  const int32_t current = parameters.GetRecNo();
  const TQELSymbolDefs* definitions = parameters.GetFieldDefs();
  if (current < 0 || definitions == nullptr) return;
  for (parameters.First(); !parameters.GetEof(); parameters.Next())
    for (int32_t i = 0; i < definitions->GetCount(); ++i) {
      const TQELSymbolDef& definition = definitions->GetItem(i);
      if (definition.Format() != 'A' || definition.Size() == 0 || parameters.IsFieldNull(i)) continue;
      const Variant value = parameters.GetFieldValue(i);
      if (!value.IsString() || value.AsString().size() <= definition.Size()) continue;
      throw Exception("Parameter " + definition.Name() + " takes at most " + std::to_string(definition.Size()) +
                      " characters, not " + std::to_string(value.AsString().size()));
    }
  parameters.SetRecNo(current);
}

bool ReadOrPost(const std::string& verb) { return verb == "GET" || verb == "HEAD" || verb == "POST"; }

// A universe's document beside the program ("mdmeta/<name>.mdu").
bool UniverseDocumentExists(const std::string& name) {
  if (name.empty() || name.find_first_of("/\\.") != std::string::npos) return false;
  std::error_code error;
  return std::filesystem::exists(platform::ProgramFolder() + "/mdmeta/" + name + ".mdu", error);
}

// The first field of the current row as text: the key of an entity just made.
std::string FirstFieldText(TqelRecordset& result) {
  if (result.GetFieldCount() == 0 || result.GetEof() || result.IsFieldNull(0)) return {};
  return VarToText(result.GetFieldValue(0));
}

}  // namespace

int32_t TqelHTTPGateway::CallMethod(TqelHttpServerRequest& request, TqelHTTPSession* session,
                                    TODataParams& params) {
  ReadODataOptions(request, params);
  // A final "$count" asks how many rows the rest of the path answers.
  if (const size_t dot = request.method_path.rfind('.');
      dot != std::string::npos && AnsiSameText(std::string_view(request.method_path).substr(dot + 1), "$count")) {
    request.method_path.resize(dot);
    params.CountOnly = 1;
  }
  std::string alias;
  std::string method;
  gateway_internal::SplitDataSource(request.method_path, alias, method);
  // A final "$params" segment names the method before it.
  if (const size_t dot = method.rfind('.');
      dot != std::string::npos && AnsiSameText(std::string_view(method).substr(dot + 1), "$params"))
    method.resize(dot);
  if (!alias.empty() && config_.data_sources.count(LowerText(alias)) == 0)
    return WriteReply(request, "Data source " + alias + " is not available", 403, params);
  // An entity set, with or without a key in parentheses: the verb picks its method.
  if (!method.empty() && !KnownMethod(method)) {
    std::string set_name = method;
    std::string key;
    bool has_key = false;
    if (const size_t open = method.find('('); open != std::string::npos) {
      set_name = method.substr(0, open);
      key = Trimmed(method.substr(open + 1, method.size() - open - 2));
      has_key = true;
    }
    const std::string resolved = ResolveVerbMethod(params.Verb, set_name);
    if (!ReservedMethod(resolved) && QELInterfaces().InterfaceExists(resolved)) {
      params.EntitySet = set_name;
      method = resolved;
      if (has_key) {
        if (params.Verb == "POST") throw Exception("No entity key is allowed in POST operations");
        // "(2)", "('x')" or by name, "(ID=2)" as clients write a key.
        std::vector<std::pair<std::string, std::string>> named;
        if (key.find('=') != std::string::npos && key.front() != '\'') named = SplitInlineParameters(key);
        const std::vector<std::string> key_parameters = KeyParameters(method);
        // A key the method does not read would answer its first row as the entity.
        if (key_parameters.empty())
          return WriteReply(request, "Bad request: " + method + " has no key parameter to read the key " + key + " by",
                            400, params);
        for (const std::string& name : key_parameters) {
          std::string value = key;
          if (!named.empty()) {
            const auto found = std::find_if(named.begin(), named.end(),
                                            [&](const auto& pair) { return AnsiSameText(pair.first, name); });
            if (found == named.end()) throw Exception("The entity key names no value for " + name);
            value = Utf8ToAnsi(DecodeQueryText(found->second));
          }
          params.ParamNames.push_back(name);
          params.ParamValues.emplace_back(LiteralValue(value));
        }
      } else if (params.Verb == "GET" || params.Verb == "PUT" || params.Verb == "PATCH" ||
                 params.Verb == "MERGE" || params.Verb == "DELETE") {
        throw Exception("An entity key must be passed to process GET, PUT and DELETE operations");
      }
    }
  }
  // A function import of the library's document: "/api/<library>/<import>", its
  // parameters in the query, or between parentheses as "<import>(a=1,b='x')". It answers
  // the collection its document declares, also to a POST.
  bool imported = false;
  if (!method.empty() && !QELInterfaces().InterfaceExists(method)) {
    const std::vector<std::string> segments = MethodPathSegments(method);
    if (segments.size() == 2 && InterfaceLibraryExists(segments[0])) {
      std::string import = segments[1];
      std::string inline_params;
      if (const size_t open = import.find('('); open != std::string::npos && import.back() == ')') {
        inline_params = import.substr(open + 1, import.size() - open - 2);
        import.resize(open);
      }
      const std::string imported_method = FunctionImportMethod(segments[0], import);
      if (!imported_method.empty()) {
        method = imported_method;
        imported = true;
        for (const auto& [name, value] : SplitInlineParameters(inline_params)) {
          request.query_names.push_back(name);
          request.query_values.push_back(value);
        }
      }
    }
  }
  if (const std::string reason = ReservedMethodReason(method); !reason.empty())
    return WriteReply(request, reason, 403, params);
  const auto refuse_verb = [&] {
    request.context.reply_headers += "Allow: GET, POST\r\n";
    return WriteReply(request, "Method not allowed: " + method + " answers GET and POST, not " + params.Verb, 405,
                      params);
  };
  // A read whose path names no method asks a multidimensional universe. A method the
  // library lacks may be one its file gained since this process read it.
  if (method.empty() || !KnownMethod(method)) {
    if (alias.empty() && params.Verb == "GET") return AnswerUniverse(request, session, params);
    // A library or a universe only reads (or runs by POST) what its path names.
    if (const std::vector<std::string> segments = MethodPathSegments(method);
        !segments.empty() && !ReadOrPost(params.Verb) &&
        (InterfaceLibraryExists(segments[0]) || UniverseDocumentExists(segments[0])))
      return refuse_verb();
    return WriteReply(request, "Not Found", 404, params);
  }
  // A method or an import runs by GET or POST; an entity set's verbs pick its methods.
  if (params.EntitySet.empty() && !ReadOrPost(params.Verb)) return refuse_verb();
  // A read by key answers one entity: there are no rows to skip, page or count.
  if (const std::string paging = gateway_internal::PagingOption(request);
      !params.EntitySet.empty() && params.Verb == "GET" && !paging.empty())
    return WriteReply(request, "Bad request: a read by key answers one entity: the option " + paging + " cannot apply to it",
                      400, params);
  if (const std::string refused = OptionsAMethodCannotApply(request); !refused.empty())
    return WriteReply(request, "Bad request: " + method + " cannot apply the query options " + refused, 400,
                      params);
  // What else a method's road reads: the answer's form and paging, its session; a field's
  // picture its size.
  if (const std::string unread = gateway_internal::UnreadOption(
          request,
          {"$format", "$top", "$skip", "$select", "$inlinecount", "$count", "$callback", "$dateformat", "$case",
           "$session", "$filter", "$orderby", "$order", "$expand", "$search", "$apply"},
          params.ValueField.empty() ? std::initializer_list<std::string_view>{}
                                    : std::initializer_list<std::string_view>{"$width", "$height"});
      !unread.empty())
    return WriteReply(request, gateway_internal::UnreadOptionMessage(unread, method), 400, params);
  // A GET stays a read whatever verb it names.
  if (params.Verb == "GET" || request.method == "GET" || request.method == "HEAD") {
    const std::string reason = WhyGetMayNotRun(method);
    if (!reason.empty()) {
      request.context.reply_headers += "Allow: POST\r\n";
      return WriteReply(request, "Method not allowed by GET: " + reason, 405, params);
    }
  }
  const std::string call_name = alias.empty() ? method : alias + ":" + method;
  const bool merge = !params.EntitySet.empty() && (params.Verb == "PATCH" || params.Verb == "MERGE");

  std::unique_ptr<TqelRecordset> parameters;
  // The entity's key values go over the body's and the query's.
  const auto set_values = [&](TqelRecordset& target) {
    const TQELSymbolDefs* definitions = target.GetFieldDefs();
    for (size_t i = 0; i < params.ParamNames.size(); ++i) {
      const int32_t index = definitions->IndexOf(params.ParamNames[i]);
      if (index < 0) continue;
      target.StoreFieldValue(index,
                             ConvertKeyValue(params.ParamValues[i], definitions->GetItem(index), params));
    }
  };
  // Defaults that call a method run as the request's own calls.
  TJsonFillContext fill{params, method, config_.target_address,
                        [this, session](const std::string& name, TqelRecordset& call) {
                          call.SetName(name);
                          return ExecuteMethod(session, call);
                        }};
  try {
    parameters = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
    parameters->SetStructure(method);
    parameters->SetName(call_name);
    // The method fetches the rows "$skip" leaves out as well as those "$top" keeps; all of
    // them when the answer counts them.
    const int64_t fetch_limit = params.CountTotal != 0 || params.CountOnly != 0
                                    ? std::numeric_limits<int32_t>::max()
                                    : static_cast<int64_t>(params.Top) + params.Skip;
    parameters->Tags().SetTag(request_tags::kFetchLimit,
                              std::to_string(std::min<int64_t>(fetch_limit, std::numeric_limits<int32_t>::max())));
    parameters->Tags().SetTag(request_tags::kDefaultDataSource, alias);
    // Bodies are UTF-8 whatever the verb.
    std::unique_ptr<TJSONbase> body;
    if (!request.context.body.empty()) body = ParseJSON(DecodeUTF8ToAnsi(request.context.body));
    if (merge) {
      // A partial change starts from the entity as it is.
      const std::string get_method = ResolveVerbMethod("GET", params.EntitySet);
      TqelRecordset fetch(TStructureKind::kParameters);
      fetch.SetStructure(get_method);
      fetch.SetName(alias.empty() ? get_method : alias + ":" + get_method);
      fetch.Tags().SetTag(request_tags::kDefaultDataSource, alias);
      fetch.Append();
      set_values(fetch);
      gateway_internal::PostRow(fetch);
      std::unique_ptr<TqelRecordset> entity = ExecuteMethod(session, fetch);
      if (!entity) return WriteReply(request, "No result", 500, params);
      if (entity->GetError()) return WriteReply(request, entity->GetErrorMessage(), 500, params);
      entity->First();
      if (entity->GetEof()) return WriteReply(request, "Not Found", 404, params);
      parameters->Append();
      const TQELSymbolDefs* definitions = parameters->GetFieldDefs();
      for (int32_t i = 0; i < entity->GetFieldCount(); ++i) {
        const int32_t index = definitions->IndexOf(entity->GetFieldDef(i).Name());
        if (index >= 0 && !entity->IsFieldNull(i))
          parameters->StoreFieldValue(index, entity->GetFieldValue(i));
      }
      gateway_internal::PostRow(*parameters);
      parameters->First();
      if (body && body->GetKind() == TJSONKind::kObject)
        FillParamsFromJson(*parameters, *body, false, fill, false, 0);
    } else {
      parameters->Append();
      if (body) {
        const bool put = params.Verb == "PUT";
        FillParamsFromJson(*parameters, *body, false, fill, !put && !params.EntitySet.empty(),
                           put ? 0 : -1);
      }
    }
    if (!parameters->AppendPending() && parameters->GetRecordCount() == 0) parameters->Append();
    if (!parameters->AppendPending() && parameters->GetEof()) parameters->Last();
    const TQELSymbolDefs* definitions = parameters->GetFieldDefs();
    for (size_t i = 0; i < request.query_names.size(); ++i) {
      const std::string& name = request.query_names[i];
      if (name.empty() || name[0] == '$') continue;
      const int32_t index = DeclaredParameterIndex(*definitions, name);
      if (index < 0) throw Exception("Parameter " + name + " not found in " + method);
      const std::string value = LiteralValue(Utf8ToAnsi(DecodeQueryText(request.query_values[i])));
      try {
        parameters->StoreFieldValue(
            index, ConvertKeyValue(Variant(value), definitions->GetItem(index), params));
      } catch (const std::exception& e) {
        throw Exception("Error in parameter " + name + ":" + e.what());
      }
    }
    set_values(*parameters);
    if (parameters->AppendPending()) {
      gateway_internal::PostRow(*parameters);
    } else if (parameters->RowModified()) {
      parameters->UpdateRow();
    }
    CheckTextSizes(*parameters);
  } catch (const std::exception& e) {
    return WriteReply(request, std::string("Bad request: ") + e.what(), 400, params);
  }

  std::unique_ptr<TqelRecordset> result;
  {
    struct TCallReplyScope {
      explicit TCallReplyScope(THttpServerRequest& context) { gateway_internal::t_call_reply_context = &context; }
      ~TCallReplyScope() { gateway_internal::t_call_reply_context = nullptr; }
    } scope(request.context);
    result = ExecuteMethod(session, *parameters);
  }
  if (!result) return WriteReply(request, "No result", 500, params);
  if (result->GetError()) return WriteReply(request, result->GetErrorMessage(), 500, params);
  if (params.Verb == "DELETE") return 204;
  if (params.Verb == "PUT") return 204;
  if (params.Verb == "PATCH" || params.Verb == "MERGE") return 202;
  MarkSelectedFields(*result, params.Select);
  if (params.Verb == "POST") {
    TQELInterface* intf = QELInterfaces().FindInterface(method);
    const int32_t status = intf != nullptr && intf->GetContractType() == TQELInterface::kCreate ? 201 : 200;
    if (params.EntitySet.empty()) {
      WriteResult(request, *result, imported, session, params);
      return status;
    }
    result->First();
    std::string path = ResolveVerbMethod("GET", params.EntitySet);
    for (char& c : path)
      if (c == '.') c = '/';
    request.context.reply_stream.reset();
    request.context.reply_content_type = "application/json; charset=utf-8";
    request.context.reply_body = "{ \"value\" : { \"uri\": \"" +
                                 EscapeJSONString(params.BaseUrl + "/" + path + "(" +
                                                  FirstFieldText(*result) + ")") +
                                 "\" } }";
    return status;
  }
  if (!params.EntitySet.empty()) {
    // A read by key answers the one entity it names.
    result->First();
    if (result->GetEof()) return WriteReply(request, "Not Found", 404, params);
    const size_t dot = params.EntitySet.find('.');
    params.ContextUrl = params.BaseUrl + "/" + params.EntitySet.substr(0, dot) + "/$metadata#" +
                        params.EntitySet.substr(dot + 1) + "/@Element";
    // Of the set's entity type, as the library's document names it.
    if (const TQELInterface* intf = QELInterfaces().FindInterface(method); intf != nullptr) {
      const std::string library = params.EntitySet.substr(0, dot);
      params.RowType = library + "." + AnsiUpperCase(library) + "_" + intf->GetObjectName();
    }
    return WriteResult(request, *result, false, session, params);
  }
  return WriteResult(request, *result, true, session, params);
}

}  // namespace qel
