// The gateway's multidimensional road: "/api/<universe>" lists the universe's entity sets,
// "/api/<universe>/$metadata" and "/$help" describe it, and "/api/<universe>/<object>(key)
// /<outrigger>..." with `$select`, `$expand` and `$filter` (or a POST whose "X-HTTP-Method"
// says "GET", with the query as a JSON document) becomes a query of the universe's
// processor, whose script a query view runs through the pass-through method as the
// gateway's own call on behalf of the session: the session's row filters apply to it.
#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/json.h"
#include "foundation/trimmed.h"
#include "gateway/entity_keys.h"
#include "gateway/gateway_internal.h"
#include "gateway/http_gateway.h"
#include "gateway/odata_translation.h"
#include "gateway/server_universe.h"
#include "gateway/service_metadata.h"
#include "gateway/universe_documents.h"
#include "http/odata_values.h"
#include "http/odata_writer.h"
#include "http/request_url.h"
#include "multidim/bound/universe_pool.h"
#include "multidim/expressions/md_expr.h"
#include "multidim/model/attribute.h"
#include "multidim/model/condition_text.h"
#include "multidim/model/expr_analysis.h"
#include "multidim/model/mdo.h"
#include "multidim/model/mdo_list.h"
#include "multidim/model/outrigger.h"
#include "multidim/query/processor.h"
#include "multidim/query/query_conditions.h"
#include "multidim/query/query_def.h"
#include "multidim/query/query_member.h"
#include "multidim/query/session.h"
#include "multidim/views/query_view.h"
#include "recordset/recordset.h"
#include "recordset/sort_key.h"
#include "recordset/symbol_defs.h"
#include "recordset/variant_convert.h"
#include "server/server_errors.h"

namespace qel {
namespace {

constexpr char kNotGenerated[] = "not generated yet";

// The query view marks the members a client asked for with its own visible flag; the
// OData writer writes the fields that carry the recordset's, with or without $select. The
// members the query reads for itself (a filter's attribute, the key an expanded object is
// joined by, a grouped attribute's level) carry neither and are not written.
void MarkVisibleFields(TqelRecordset& result) {
  TQELSymbolDefs* defs = result.GetFieldDefs();
  if (defs == nullptr) return;
  for (int32_t i = 0; i < defs->GetCount(); ++i) {
    TQELSymbolDef& def = defs->GetItem(i);
    if ((def.Flags() & kMDVisibleFlag) != 0) def.SetFlags(def.Flags() | kSymbolVisible);
  }
}

Variant PromptValue(const std::string& name, const TJSONbase& value);

// The members a query document may hold: each is read, none is passed over.
constexpr const char* kDocumentMembers[] = {"select", "filter", "order", "params"};

// The values the options of the answer's form take, each refused by name when it is none
// of them: a misspelt format would be answered in another one, a misspelt count not given.
void CheckOptionValue(const std::string& name, const std::string& value) {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> kValues = {
      {"$inlinecount", {"allpages", "none"}}, {"$count", {"true", "false"}}, {"$format", {"json", "xml", "atom"}}};
  for (const auto& [option, values] : kValues) {
    if (option != name) continue;
    // A format may carry its metadata ("json;odata.metadata=full").
    const std::string own = Trimmed(name == "$format" ? value.substr(0, value.find(';')) : value);
    if (std::any_of(values.begin(), values.end(), [&](const std::string& v) { return AnsiSameText(v, own); })) return;
    std::string listed;
    for (size_t i = 0; i < values.size(); ++i)
      listed += (i == 0 ? "" : i + 1 == values.size() ? " or " : ", ") + values[i];
    throw Exception("The option " + name + " takes " + listed + ", not " + value);
  }
}

// Whether the request asks for no row at all ("$top=0").
bool AsksForNoRow(const TqelHttpServerRequest& request) {
  for (size_t i = 0; i < request.query_names.size(); ++i)
    if (request.query_names[i] == "$top") {
      const std::string value = Trimmed(DecodeQueryText(request.query_values[i]));
      return !value.empty() && value.find_first_not_of('0') == std::string::npos;
    }
  return false;
}

// The query options a universe's query reads (a prompt's value goes without "$", on a GET
// and beside a document alike); on a POST the document holds the query, so that only the
// options of the answer's form go beside it. Any other option, a paging option that is no count, and a callback where the
// gateway serves none, is refused by name.
void CheckQueryOptions(const TqelHttpServerRequest& request, bool posted, bool jsonp) {
  static const std::set<std::string> kAnswer = {"$format", "$skip", "$top", "$callback", "$inlinecount",
                                                "$count", "$dateformat", "$case", "$session"};
  static const std::set<std::string> kQuery = {"$select", "$filter", "$expand", "$orderby", "$order"};
  for (size_t i = 0; i < request.query_names.size(); ++i) {
    const std::string& name = request.query_names[i];
    if (name.empty() || name[0] != '$') continue;
    if (kQuery.count(name) != 0 && posted)
      throw Exception("The option " + name + " does not go with a query document: the document holds the query");
    if (kAnswer.count(name) == 0 && kQuery.count(name) == 0)
      throw Exception("The option " + name + " is not read by a universe's query");
    if (name == "$callback" && !jsonp) throw Exception("The option $callback is not served: JSONP is off");
    const std::string value = Trimmed(DecodeQueryText(request.query_values[i]));
    CheckOptionValue(name, value);
    if (name != "$skip" && name != "$top") continue;
    const bool count = !value.empty() && value.size() <= 9 &&
                       std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); });
    if (!count) throw Exception("The option " + name + " takes a count of rows, not " + value);
  }
}

// "select", "expand", "filter" and "order" of a JSON query document, and its "params".
void ReadQueryDocument(const std::string& body, TODataParams& params) {
  const std::unique_ptr<TJSONbase> document = ParseJSON(DecodeUTF8ToAnsi(body));
  if (!document || document->GetKind() != TJSONKind::kObject)
    throw Exception("The query document is not a JSON object");
  for (int32_t i = 0; i < document->GetCount(); ++i) {
    const std::string name = document->GetName(i);
    if (std::none_of(std::begin(kDocumentMembers), std::end(kDocumentMembers),
                     [&](const char* member) { return name == member; }))
      throw Exception("The query document's member " + name + " is not read (it reads select, filter, order and params)");
  }
  const auto text_of = [&](const char* name, std::string& target) {
    const TJSONbase* value = document->GetChild(name);
    if (value == nullptr || value->GetKind() == TJSONKind::kNull) return;
    if (value->GetKind() != TJSONKind::kString) throw Exception(std::string("The query document's ") + name + " is not a text");
    target = VarToText(value->GetValue());
  };
  text_of("select", params.Select);
  text_of("filter", params.Filter);
  text_of("order", params.Order);
  const TJSONbase* values = document->GetChild("params");
  if (values != nullptr && values->GetKind() != TJSONKind::kObject)
    throw Exception("The query document's params is not an object");
  if (params.ParamNames.empty() && values != nullptr) {
    for (int32_t i = 0; i < values->GetCount(); ++i) {
      params.ParamNames.push_back(values->GetName(i));
      params.ParamValues.push_back(PromptValue(values->GetName(i), *values->GetItem(i)));
    }
  }
}

// The value of a prompt in a query document: a list's items as the text of a list prompt,
// each quoted (its quotes doubled), so that an item keeps its commas.
Variant PromptValue(const std::string& name, const TJSONbase& value) {
  if (value.GetKind() == TJSONKind::kObject) throw Exception("The value of the prompt " + name + " is an object");
  if (value.GetKind() != TJSONKind::kList) return value.GetValue();
  std::string text;
  for (int32_t i = 0; i < value.GetCount(); ++i) {
    const TJSONbase& item = *value.GetItem(i);
    if (item.GetKind() == TJSONKind::kList || item.GetKind() == TJSONKind::kObject || item.GetKind() == TJSONKind::kNull)
      throw Exception("An item of the prompt " + name + " is not a single value");
    std::string quoted = "'";
    for (const char c : VarToText(item.GetValue())) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    text += (text.empty() ? "" : ",") + quoted + "'";
  }
  if (text.empty()) throw Exception("The prompt " + name + " is given an empty list");
  return Variant(text);
}

// A query option without "$" is a prompt's value, as a query document's "params" gives it.
void ReadPromptOptions(const TqelHttpServerRequest& request, TODataParams& params) {
  for (size_t i = 0; i < request.query_names.size(); ++i) {
    const std::string& name = request.query_names[i];
    if (name.empty() || name[0] == '$') continue;
    params.ParamNames.push_back(name);
    params.ParamValues.emplace_back(Utf8ToAnsi(DecodeQueryText(request.query_values[i])));
  }
}

// The request's field of the prompt a client names as the query does ("top" for
// prompt('top')): the field may go by another name (a word of SQL takes a prefix), with
// "_start", "_end" or "_interval" after it for a range. A name of no prompt stays as it is.
std::string PromptFieldName(TMDProcessor& query, const std::string& name) {
  TMDPromptList& prompts = query.GetPrompts();
  for (int32_t n = 0; n < prompts.Count(); ++n) {
    const TMDPrompt& prompt = prompts.GetItem(n);
    const std::string own = PromptOwnName(prompt.Expression);
    if (own.empty() || prompt.VariableName.empty()) continue;
    for (const char* suffix : {"", "_start", "_end", "_interval"})
      if (AnsiSameText(name, own + suffix)) return prompt.VariableName + suffix;
  }
  return name;
}

// Each value a client sends for a prompt reaches it: a name that is no prompt of the query,
// or one bound of a range without the other (and without a period), is refused by name.
void StorePromptValues(TMDProcessor& query, TqelRecordset& call, const TODataParams& params) {
  std::set<std::string> sent;
  std::set<std::string> given;
  for (size_t i = 0; i < params.ParamNames.size(); ++i) {
    const std::string& name = params.ParamNames[i];
    const std::string field = PromptFieldName(query, name);
    const int32_t index = call.GetFieldIndex(field);
    if (index < 0 || AnsiSameText(field, "DATASOURCE") || AnsiSameText(field, "SCRIPT"))
      throw Exception("The query has no prompt named " + name);
    // Given twice (in the URL and the document, or twice in the URL), one value would be lost.
    if (!given.insert(AnsiUpperCase(field)).second) throw Exception("The prompt " + name + " is given more than once");
    call.StoreFieldValue(index, params.ParamValues[i]);
    if (!params.ParamValues[i].IsNull()) sent.insert(AnsiUpperCase(name));
  }
  for (const std::string& name : sent) {
    for (const auto& [own, other] : {std::pair<std::string, std::string>{"_START", "_END"}, {"_END", "_START"}}) {
      if (name.size() <= own.size() || !name.ends_with(own)) continue;
      const std::string base = name.substr(0, name.size() - own.size());
      if (call.GetFieldIndex(PromptFieldName(query, base + other)) < 0 || sent.count(base + other) != 0) continue;
      const int32_t interval = call.GetFieldIndex(PromptFieldName(query, base + "_INTERVAL"));
      if (interval >= 0 && !call.IsFieldNull(interval) && VarToText(call.GetFieldValue(interval)) != "0") continue;
      throw Exception("The prompt " + base + " is given " + name + " without " + base + other);
    }
  }
}

// The description of the view's request and answer, as a method's description reads.
std::string WriteQueryViewContract(TqelMDQueryView& view, const TODataParams& params) {
  const TQELSymbolDefs& parameters = *view.Params().GetFieldDefs();
  const TQELSymbolDefs& fields = view.RequestedFields();
  return "{\"name\":\"qelsystem.internaltypes.void\",\"description\":\"\",\"intftype\":0,"
         "\"params\":" + WriteFieldDescriptions(parameters, params, true) +
         ",\"fields\":" + WriteFieldDescriptions(fields, params, true) +
         ",\"paramGroups\":" + WriteGroupArray(parameters, true) +
         ",\"fieldGroups\":" + WriteGroupArray(fields, true) + "}";
}

struct TSelectItem {
  std::string name;
  bool used = false;
  std::string alias;  // the name the client gave the item, "" for its own
};

std::string FullNameOf(const TMDOAttribute& attribute) {
  return attribute.FullName.empty() ? attribute.Name : attribute.FullName;
}

void AddDimension(TMDProcessor& query, const std::string& expression, const std::string& name) {
  TMDDimQueryMember& member = query.AddDim();
  member.SetExpression(expression);
  member.Alias = name;
}

// A name of letters, digits and "_" that starts with a letter or "_".
bool IsPlainName(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// Qualifies the names in an expression that are attributes of the object ("id" gives
// "customers.id"); false, leaving qualified as it was, for a text that is one name alone.
bool QualifiedExpression(TMDO& mdo, const std::string& text, std::string& qualified) {
  md_expr::TExprParser parser;
  parser.Parse(text);
  md_expr::TExprBlock* root = parser.Root();
  if (root == nullptr) return false;
  if (root->GetCount() == 1 && dynamic_cast<md_expr::TExprVar*>(root->GetChild(0)) != nullptr &&
      root->GetItem(0).operator_text.empty() && !root->GetItem(0).not_flag && !root->GetItem(0).exists_flag)
    return false;
  const std::function<void(md_expr::TExprNode&)> qualify = [&](md_expr::TExprNode& node) {
    if (auto* name = dynamic_cast<md_expr::TExprVar*>(&node)) {
      if (name->GetName().find('.') == std::string::npos && mdo.GetAttributes().Find(name->GetName()) != nullptr)
        name->SetName(mdo.Alias() + "." + name->GetName());
      return;
    }
    for (int32_t i = 0; i < node.GetCount(); ++i)
      if (md_expr::TExprNode* child = node.GetChild(i)) qualify(*child);
  };
  qualify(*root);
  qualified = Trimmed(root->GetText());
  return true;
}

// An expanded object: the query's member that holds its rows, and the name of the object's
// entity type in the universe's document.
struct TExpanded {
  TMDFactQueryMember* member;
  std::string type;
};

// The members of a path query: an outrigger named in `$expand` a list of its attributes,
// each under the attribute's own name (or the alias the client gave it), every select item
// (else every attribute of the object) a dimension.
std::vector<TExpanded> AddPathMembers(TMDProcessor& query, TMDO& mdo, std::vector<TSelectItem>& items,
                                      const std::string& expand) {
  std::vector<TExpanded> expanded;
  const std::string alias = mdo.Alias();
  size_t start = 0;
  while (!expand.empty() && start <= expand.size()) {
    size_t comma = expand.find(',', start);
    if (comma == std::string::npos) comma = expand.size();
    const std::string name = Trimmed(expand.substr(start, comma - start));
    start = comma + 1;
    if (name.empty()) continue;
    TOutrigger* outrigger = mdo.GetOutriggers().Find(name);
    // Only an object the entity set leads to expands: an attribute is a property already.
    if (outrigger == nullptr) throw Exception("Cannot expand " + name + ": " + alias + " leads to no object of that name");
    std::string members;
    TMDO& target = outrigger->GetTarget();
    {
      const std::string prefix = target.Alias() + ".";
      for (TSelectItem& item : items) {
        const std::string prefixed = alias + "." + item.name;
        std::string attribute;
        if (AnsiStartsText(item.name, prefix)) attribute = item.name;
        else if (AnsiStartsText(prefixed, prefix)) attribute = prefixed;
        if (attribute.empty()) continue;
        // Only a plain name is an alias the model reads: anything else is refused.
        const std::string own = item.alias.empty() ? attribute.substr(prefix.size()) : item.alias;
        if (!IsPlainName(own)) throw Exception("Cannot select " + item.name + " of " + name);
        const std::string member = attribute + " as " + own;
        item.used = true;
        members += (members.empty() ? "" : ",") + member;
      }
      if (members.empty()) {
        TMDOAttributeList& attributes = target.GetAttributes();
        for (int32_t i = 0; i < attributes.Count(); ++i) {
          const TMDOAttribute& attribute = attributes.GetItem(i);
          members += (members.empty() ? "" : ",") + target.Alias() + "." + FullNameOf(attribute) +
                     " as " + attribute.Name;
        }
      }
    }
    TMDFactQueryMember& fact = query.AddFact();
    fact.SetExpression("collection(" + members + ")");
    fact.Alias = name;
    // The object reached through the outrigger goes by the path's alias ("orders.customers");
    // the document names the universe's own object, the outrigger's target.
    expanded.push_back({&fact, outrigger->TargetAlias.empty() ? target.Alias() : outrigger->TargetAlias});
  }
  bool any = false;
  for (const TSelectItem& item : items) {
    if (item.used) continue;
    any = true;
    // An expression ("id mul 2", "10 sub id") reads the object's attributes by their own
    // names: each becomes the attribute of the object, and the whole is a member computed
    // as written, a dimension or a measure by what it holds.
    if (std::string qualified; QualifiedExpression(mdo, item.name, qualified)) {
      TMDQueryMember& member = query.AddMemberFor(qualified);
      member.SetExpression(qualified);
      if (!item.alias.empty()) member.Alias = item.alias;
      continue;
    }
    // A name that is no attribute of the object may be a measure of the universe
    // ("amount"): the query reads it as one, by the object's dimensions.
    if (item.name.find('.') == std::string::npos && mdo.GetAttributes().Find(item.name) == nullptr &&
        query.Universe() != nullptr && IsFactExpressionKind(GetExprKind(*query.Universe(), item.name))) {
      TMDFactQueryMember& fact = query.AddFact();
      fact.SetExpression(item.name);
      fact.Alias = item.alias.empty() ? item.name : item.alias;
      continue;
    }
    AddDimension(query, alias + "." + item.name, item.alias.empty() ? item.name : item.alias);
  }
  if (any || !items.empty()) return expanded;
  TMDOAttributeList& attributes = mdo.GetAttributes();
  for (int32_t i = 0; i < attributes.Count(); ++i) {
    const TMDOAttribute& attribute = attributes.GetItem(i);
    AddDimension(query, alias + "." + FullNameOf(attribute), attribute.Name);
  }
  return expanded;
}

// The names an expanded object's rows are written with: its columns carry the query's own
// names (safe in SQL, unreadable to a client); the answer names them as the members'
// aliases, the names the universe's document declares for the object's properties, and
// their type as the document's entity type.
void DeclareExpandedNames(const std::vector<TExpanded>& expanded, const std::string& universe_name,
                          TODataParams& params) {
  for (const TExpanded& item : expanded) {
    const TMDQueryDef* sub = item.member->SubQuery.get();
    if (sub == nullptr || item.member->GetName().empty()) continue;
    TODataParams::TNestedNames& names = params.NestedNames[AnsiUpperCase(item.member->GetName())];
    names.Type = universe_name + "." + item.type;
    for (int32_t i = 0; i < sub->GetMemberCount(); ++i) {
      const TMDQueryMember& member = sub->GetMember(i);
      if (!member.GetName().empty() && !member.Alias.empty())
        names.Fields[AnsiUpperCase(member.GetName())] = member.Alias;
    }
  }
}

// The fields the rows are put in order by: `$orderby` (or a query document's "order"), a
// comma list of members, each named by its alias, its name or its expression (on a path
// query also as an attribute of the object the path ends at), optionally followed by
// "asc" or "desc". A name that is no member of the query is refused.
std::vector<std::string> OrderFields(TMDProcessor& query, const std::string& object, const std::string& order) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (!Trimmed(order).empty() && start <= order.size()) {
    size_t comma = order.find(',', start);
    if (comma == std::string::npos) comma = order.size();
    std::string item = Trimmed(order.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) throw Exception("$orderby holds an empty item");
    bool descending = false;
    if (const size_t space = item.find_last_of(' '); space != std::string::npos) {
      const std::string word = item.substr(space + 1);
      if (AnsiSameText(word, "desc") || AnsiSameText(word, "asc")) {
        descending = AnsiSameText(word, "desc");
        item = Trimmed(item.substr(0, space));
      }
    }
    std::string name = item;
    for (char& c : name)
      if (c == '/') c = '.';
    const TMDQueryMember* found = nullptr;
    for (int32_t i = 0; i < query.GetMemberCount() && found == nullptr; ++i) {
      const TMDQueryMember& member = query.GetMember(i);
      if (member.Visible == 0) continue;
      if (AnsiSameText(member.Alias, name) || AnsiSameText(member.GetName(), name) ||
          AnsiSameText(member.Expression, name) || AnsiSameText(member.SourceExpression, name) ||
          (!object.empty() && AnsiSameText(member.Expression, object + "." + name)))
        found = &member;
    }
    if (found == nullptr) throw Exception("$orderby names no member of the query: " + item);
    fields.push_back(found->GetName() + (descending ? " desc" : ""));
  }
  return fields;
}

// A query kept prepared on its universe (see TqelPreparedQueries): the processor and its
// view as the first answer left them, and what the answer reads of the request besides.
// The view goes before the processor it reads.
struct TKeptQuery : TqelPreparedQuery {
  std::unique_ptr<TMDProcessor> query = std::make_unique<TMDProcessor>();
  std::unique_ptr<TqelMDQueryView> view = std::make_unique<TqelMDQueryView>();
  // The entity set the path ends at, "" for none; whether it ends at one entity (a key).
  std::string object;
  // The set the universe's document declares for that object (a path's "orders.customers"
  // is the set "customers") and the attribute its type declares as its key.
  std::string set;
  std::string key;
  bool single = false;
  std::vector<TExpanded> expanded;
  std::vector<std::string> order;
};

// What a query is built from: the method, the path, every query option, the options the
// gateway read (select, filter, expand, order, the names' case) and a posted document.
// The user goes beside it in the store's key. Each part goes with its length, so that no
// two requests give one key whatever their texts hold ("&", "=", line ends).
std::string PreparedQueryKey(const TqelHttpServerRequest& request, const TODataParams& params) {
  std::string key;
  const auto add = [&key](const std::string& part) { key += std::to_string(part.size()) + ':' + part; };
  add(request.method);
  add(request.method_path);
  for (size_t i = 0; i < request.query_names.size(); ++i) {
    add(request.query_names[i]);
    add(request.query_values[i]);
  }
  add(params.Select);
  add(params.Filter);
  add(params.Expand);
  add(params.Order);
  add(std::to_string(params.IdentifierCase));
  add(request.context.body);
  return key;
}

// A question that failed because a document of the universe did not load, or because the
// database refused the SQL the server wrote for it (not a value the client gave), is no
// fault of the client's: the answer says so (500) with the reason; any other failure is
// the question's (400).
int32_t FailureStatus(const TMDUniverse& universe, std::string_view message = {}) {
  return universe.LoadFailed() || SaysStatementRefused(message) ? 500 : 400;
}

}  // namespace

TqelUniversePool& TqelHTTPGateway::Universes() { return *universes_; }

std::vector<TEdmxEntitySet> TqelHTTPGateway::SameNameUniverseSets(const std::string& name,
                                                                  TqelHTTPSession* session,
                                                                  const TODataParams& params) {
  if (session == nullptr || !session->LoggedIn()) return {};
  try {
    TqelUniverseLease lease(Universes(), name, *session);
    return UniverseEntitySets(lease.Server(), lease.Server().DeclaredObjects(), params);
  } catch (const EMDUniverseNotFound&) {
  } catch (const std::exception& e) {
    Log(1, std::string("UNIVERSE_SETS_ERROR ") + name + ": " + e.what());
  }
  return {};
}

int32_t TqelHTTPGateway::AnswerUniverse(TqelHttpServerRequest& request, TqelHTTPSession* session,
                                        TODataParams& params) {
  const std::vector<std::string> segments = MethodPathSegments(request.method_path);
  if (segments.empty()) return WriteReply(request, "Not Found", 404, params);
  THttpServerRequest& context = request.context;
  const bool has_document = !context.body.empty() && Trimmed(context.body) != "{}";
  // A service root names no entity set that could lead to another.
  if (!has_document && segments.size() == 1 && !Trimmed(params.Expand).empty())
    return WriteReply(request, "Bad request: $expand needs an entity set to expand: the query names none", 400, params);
  // The service root of a library: its entity sets, then those a universe of the same name
  // adds under names the library left free (the sets its "$metadata" declares).
  const bool root = !has_document && segments.size() == 1 && params.Select.empty() && params.Filter.empty();
  if (root)
    if (const std::string unread = gateway_internal::UnreadOption(request, {"$format", "$callback", "$session"});
        !unread.empty())
      return WriteReply(request, gateway_internal::UnreadOptionMessage(unread, "a service root"), 400, params);
  if (root && InterfaceLibraryExists(segments[0])) {
    std::set<std::string> taken;
    std::vector<std::string> names = LibraryEntitySetNames(segments[0], &taken);
    for (const TEdmxEntitySet& set : SameNameUniverseSets(segments[0], session, params))
      if (taken.insert(AnsiUpperCase(set.name)).second) names.push_back(set.name);
    context.reply_content_type = "application/json; charset=UTF-8";
    context.reply_body = WriteEntitySetsJSON(names, params);
    return 200;
  }
  // The pass-through method runs what the universe asks: only for a user who logged in
  // (for anyone else the path names nothing).
  if (session == nullptr || !session->LoggedIn()) return WriteReply(request, "Not Found", 404, params);
  std::unique_ptr<TqelUniverseLease> lease;
  try {
    lease = std::make_unique<TqelUniverseLease>(Universes(), segments[0], *session);
  } catch (const EMDUniverseNotFound& e) {
    Log(1, std::string("UNIVERSE_NOT_FOUND ") + e.what());
    return WriteReply(request, "Not Found", 404, params);
  }
  // Which requests loaded a copy and which found one in the pool.
  Log(1, std::string(lease->Loaded() ? "UNIVERSE_LOADED " : "UNIVERSE_REUSED ") + segments[0]);
  TqelHTTPServerUniverse& universe = lease->Server();
  const std::string& last = segments.back();
  if (root) {
    std::vector<std::string> names;
    for (const TEdmxEntitySet& set : UniverseEntitySets(universe, universe.DeclaredObjects(), params))
      names.push_back(set.name);
    context.reply_content_type = "application/json; charset=UTF-8";
    context.reply_body = WriteEntitySetsJSON(names, params);
    return 200;
  }
  const bool document = !has_document && segments.size() == 2 && (AnsiSameText(last, "$help") || AnsiSameText(last, "$metadata"));
  if (document)
    if (const std::string unread = gateway_internal::UnreadOption(request, {"$format", "$session", "$case"});
        !unread.empty())
      return WriteReply(request, gateway_internal::UnreadOptionMessage(unread, last), 400, params);
  if (!has_document && segments.size() == 2 && AnsiSameText(last, "$help")) {
    context.reply_content_type = "text/html;charset=utf-8";
    context.reply_body = WriteUniverseHelpPage(universe, segments[0]);
    return 200;
  }
  if (!has_document && segments.size() == 2 && AnsiSameText(last, "$metadata")) {
    context.reply_content_type = "application/xml;charset=utf-8";
    context.reply_body = WriteUniverseEDMX(universe, universe.DeclaredObjects(), segments[0], params);
    return 200;
  }
  return UniverseQuery(request, *session, params, universe, segments);
}

int32_t TqelHTTPGateway::UniverseQuery(TqelHttpServerRequest& request, TqelHTTPSession& session,
                                       TODataParams& params, TqelHTTPServerUniverse& universe,
                                       const std::vector<std::string>& segments) {
  THttpServerRequest& context = request.context;
  const bool posted = request.method == "POST";
  // The same request of the same user, answered before on this universe, runs the script
  // written then.
  const std::string kept_key = PreparedQueryKey(request, params);
  const std::string user = session.UserName();
  auto* const kept = static_cast<TKeptQuery*>(universe.PreparedQueries.Find(user, kept_key));
  std::unique_ptr<TKeptQuery> fresh = kept != nullptr ? nullptr : std::make_unique<TKeptQuery>();
  TKeptQuery& entry = kept != nullptr ? *kept : *fresh;
  TMDProcessor& query = *entry.query;
  TMDO* mdo = nullptr;
  std::string set;
  // The path ends at one entity: a key on its last segment.
  bool& single = entry.single;
  std::vector<TExpanded>& expanded = entry.expanded;
  if (fresh) query.SetUniverse(&universe);
  try {
    CheckQueryOptions(request, posted, config_.jsonp_enabled);
    if (kept != nullptr) {
      // Built, prepared and answered before: nothing of the request is read again.
    } else if (posted) {
      ReadQueryDocument(context.body, params);
      // A prompt's value beside the document is read as a GET's is.
      ReadPromptOptions(request, params);
      // The document's select and filter are MDQ, the statement the model reads.
      if (Trimmed(params.Select).empty()) throw Exception("The query document names nothing to select");
      std::string statement = "select " + params.Select;
      if (!Trimmed(params.Filter).empty()) statement += " where " + params.Filter;
      md_expr::TMDQParser client;
      client.SetClientText(true);
      client.Parse(statement);
      query.SetQueryText(statement);
    } else {
      ReadPromptOptions(request, params);
      for (size_t i = 1; i < segments.size(); ++i) {
        std::string name = segments[i];
        std::string key;
        if (const size_t open = name.find('('); open != std::string::npos && name.back() == ')') {
          key = Trimmed(name.substr(open + 1, name.size() - open - 2));
          name.resize(open);
        }
        if (i + 1 == segments.size() && AnsiSameText(name, "$metadata")) break;
        TMDO* next = nullptr;
        if (mdo == nullptr) {
          next = universe.GetObjects().Find(name);
          if (next == nullptr) next = universe.GetObjects().FindByName(name);
          if (next != nullptr) set = next->Alias();
        } else if (TOutrigger* outrigger = mdo->GetOutriggers().Find(name); outrigger != nullptr) {
          next = &outrigger->GetTarget();
          set = outrigger->TargetAlias.empty() ? next->Alias() : outrigger->TargetAlias;
        }
        if (next == nullptr) return WriteReply(request, "Not Found", 404, params);
        mdo = next;
        if (key.empty()) continue;
        // The key the object's entity type declares, as a value of its attribute's type.
        TMDOAttribute* key_attribute = DeclaredKeyAttribute(*mdo);
        if (key_attribute == nullptr)
          return WriteReply(request, "Bad request: " + name + " has no key attribute to read the key " + key + " by",
                            400, params);
        // The key by name, as "(id=2)": the name is the key attribute's.
        std::string named;
        std::string literal;
        SplitEntityKey(key, named, literal);
        if (!named.empty() && !AnsiSameText(named, key_attribute->Name) &&
            !AnsiSameText(named, ODataPropertyName(key_attribute->Name, params)))
          return WriteReply(request, "Bad request: " + named + " is not the key of " + name, 400, params);
        std::string value;
        try {
          value = ModelKeyLiteral(literal, key_attribute->GetDataType());
        } catch (const std::exception& e) {
          return WriteReply(request, "Bad request: invalid key of " + name + ": " + e.what(), 400, params);
        }
        single = i + 1 == segments.size();
        TMDCondition& condition = query.GetConditions().AddCondition();
        condition.SetAttribute(mdo->Alias() + "." + FullNameOf(*key_attribute));
        condition.SetComparison(1);
        condition.SetValue(value);
      }
      // Only a path's object leads to others.
      if (mdo == nullptr && !Trimmed(params.Expand).empty())
        throw Exception("$expand needs an entity set to expand: the query names none");
      std::vector<TODataSelectItem> selected;
      if (!params.Select.empty()) ODataSelectToItems(params.Select, selected);
      if (mdo != nullptr) {
        std::vector<TSelectItem> items;
        for (TODataSelectItem& item : selected) {
          std::string& name = item.expression;
          for (size_t c = 1; c + 1 < name.size(); ++c)
            if (name[c] == '/' && name[c - 1] != ' ' && name[c + 1] != ' ') name[c] = '.';
          items.push_back({name, false, item.alias});
        }
        expanded = AddPathMembers(query, *mdo, items, params.Expand);
      } else {
        for (const TODataSelectItem& item : selected) {
          TMDQueryMember& member = query.AddMemberFor(item.expression);
          member.SetExpression(item.expression);
          if (!item.alias.empty()) member.Alias = item.alias;
        }
      }
      // A filter narrows a path query too: its conditions join the key's with AND, and a
      // bare name in it is an attribute of the entity set the path ends at.
      if (!params.Filter.empty()) {
        const std::string filter = ODataFilterToMDQ(params.Filter);
        const std::string owner = mdo != nullptr ? mdo->Alias() : std::string();
        if (query.GetConditions().Count() == 0) {
          ParseConditionText(query.GetConditions(), filter, owner);
        } else {
          TMDCondition& group = query.GetConditions().AddCondition();
          group.SetComparison(1);
          ParseConditionText(group.SubConditions(), filter, owner);
        }
      }
    }
  } catch (const std::exception& e) {
    const int32_t status = FailureStatus(universe);
    return WriteReply(request, std::string(status == 400 ? "Bad request: " : "Server error: ") + e.what(), status,
                      params);
  }
  if (fresh && mdo != nullptr) {
    entry.object = mdo->Alias();
    entry.set = set;
    if (const TMDOAttribute* key = DeclaredKeyAttribute(*mdo); key != nullptr) entry.key = key->Name;
  }
  TqelMDQueryView& view = *entry.view;
  std::unique_ptr<TqelRecordset> result;
  const std::vector<std::string>& order = entry.order;
  try {
    if (kept != nullptr) {
      view.ExecuteAgain();
    } else {
      view.SetMDQuery(&query);
      view.Prepare();
      // The members are named once the view has prepared the query.
      entry.order = OrderFields(query, entry.object, params.Order);
      TqelRecordset& call = view.Params();
      if (call.GetRecordCount() == 0) call.Append();
      StorePromptValues(query, call, params);
      if (segments.size() > 1 && AnsiSameText(segments.back(), "$metadata")) {
        context.reply_content_type = "application/json; charset=UTF-8";
        context.reply_body = WriteQueryViewContract(view, params);
        return 200;
      }
      view.ExecuteRequest();
    }
    result = universe.Call(view.Params());
  } catch (const std::exception& e) {
    // The script writer of the processor is still being built: say so plainly.
    if (std::string(e.what()).find(kNotGenerated) != std::string::npos)
      return WriteReply(request, e.what(), 501, params);
    return WriteReply(request, e.what(), FailureStatus(universe, e.what()), params);
  }
  // A query whose script carries no prompt's value is kept for the next same request.
  if (fresh && params.ParamNames.empty() && query.Prompts.Count() == 0 && query.GetActivePrompts().Count() == 0)
    universe.PreparedQueries.Keep(user, kept_key, std::move(fresh));
  view.RefreshFromResult(*result);
  DeclareExpandedNames(expanded, segments[0], params);
  // The rows are the whole answer: they are put in order here, a null as the smallest value
  // (first ascending, last descending, as OData has it); the writer leaves out what "$skip"
  // and "$top" do, after a count of them all.
  try {
    if (!order.empty()) result->Order(order, TNullsOrder::kLowest);
  } catch (const std::exception& e) {
    return WriteReply(request, std::string("Bad request: ") + e.what(), 400, params);
  }
  result->First();
  // "$top=0" asks for no row: every row is passed over (a count still counts them all).
  if (AsksForNoRow(request)) params.Skip = static_cast<int32_t>(result->GetRecordCount());
  MarkVisibleFields(*result);
  params.VisibleOnly = 1;
  // The rows are the entity set's the path ends at, as the universe's document declares it:
  // of its type, each named by its key. A query document's rows are of no declared set.
  params.ContextUrl = params.BaseUrl + "/" + segments[0] + "/$metadata#" + (entry.set.empty() ? segments[0] : entry.set);
  params.IdByKeyField = 1;
  params.KeySet = entry.set;
  params.KeyField = entry.key;
  params.RowType = entry.set.empty() ? std::string() : segments[0] + "." + entry.set;
  params.UndeclaredRows = entry.set.empty() ? 1 : 0;
  if (!single) return WriteResult(request, *result, true, &session, params);
  if (const std::string paging = gateway_internal::PagingOption(request); !paging.empty())
    return WriteReply(request, "Bad request: a read by key answers one entity: the option " + paging + " cannot apply to it",
                      400, params);
  if (result->GetEof()) return WriteReply(request, "Not Found", 404, params);
  // A key its set declares names one entity: rows of more than one are not answered as one.
  if (result->GetRecordCount() > 1)
    return WriteReply(request,
                      "Server error: the key read names " + std::to_string(result->GetRecordCount()) +
                          " rows of " + entry.set + ", whose declared key names one entity",
                      500, params);
  params.ContextUrl += "/@Element";
  return WriteResult(request, *result, false, &session, params);
}

}  // namespace qel
