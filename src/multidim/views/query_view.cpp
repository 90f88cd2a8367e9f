/*
 * Turns a universe query into a pass-through request, made of a data source, a script and typed
 * parameters, and dresses the rows that come back. Prepare checks the query and calls
 * BuildRequest, which fills the parameter definitions and the requested result structure.
 * ExecuteRequest then moves the parameter values into the query's prompts, writes the final script
 * and stores it in the parameter row. RefreshFromResult applies the requested structure to the
 * answer, so it relies on the same preparation. A change to the query unprepares the view, except
 * while BuildRequest itself is changing it. The query log at the end is shared by all views of the
 * process and guarded by its own lock.
 */
#include "multidim/views/query_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "multidim/bound/broker_universe.h"
#include "multidim/model/attribute.h"
#include "multidim/model/condition_text.h"
#include "multidim/model/expr_analysis.h"
#include "multidim/model/level.h"
#include "multidim/model/mdo.h"
#include "multidim/model/outrigger.h"
#include "multidim/model/universe.h"
#include "multidim/query/processor.h"
#include "multidim/query/query_member.h"
#include "recordset/recordset.h"
#include "recordset/requested_structure.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"
#include "recordset/tag_bag.h"
#include "recordset/variant_convert.h"
#include "foundation/byte_stream.h"

namespace qel {
namespace {

constexpr uint16_t kOrderingActive = 0x0100;
constexpr uint16_t kLevelKey = 0x0400;

// The universe's file name without folder and extension: the data source of its script.
std::string DataSourceOf(const TMDUniverse& universe) {
  std::string name = universe.FileName();
  // The folder goes first, so that a dot or "!" in a folder name is not taken for part of the file
  // name: "/a.b/VENDAS!extra.mdu" becomes "VENDAS!extra.mdu", then "VENDAS!extra", then "VENDAS".
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  // "VENDAS!extra.mdu" runs on VENDAS, as its documents' and tables' calls do.
  const size_t bang = name.find('!');
  if (bang != std::string::npos) name.erase(bang);
  return name;
}

TQELSymbolDef* FindDefinition(TQELSymbolDefs& definitions, std::string_view name) {
  const int32_t index = definitions.IndexOf(name);
  return index < 0 ? nullptr : &definitions.GetItem(index);
}

// The parameter recordset of the pass-through method: its two parameters, not visible.
std::unique_ptr<TQELSymbolDefs> PassthroughParams() {
  auto definitions = std::make_unique<TQELSymbolDefs>();
  for (const char* name : {"DATASOURCE", "SCRIPT"}) {
    TQELSymbolDef& definition = definitions->AddSymbol(name);
    definition.SetFormat('A');
    definition.SetSize(0);
    definition.SetFlags(0);
  }
  return definitions;
}

// Origins 0, 1 and 2 become one bit each. Any other origin gives 0, which also keeps a dimension
// from being flagged visible in AddResultDefinition.
uint8_t CrossTabOf(uint8_t origin) {
  switch (origin) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 4;
    default: return 0;
  }
}

// A list prompt's text "a,b,c" (or "a;b;c") as its items, each passed on by itself; a text
// with quoted items ("'a,b','c'") is read whole by the prompt's writer.
Variant ListValue(const Variant& value) {
  if (value.IsNull() || value.IsEmpty() || value.IsArray()) return value;
  const std::string text = VarToText(value);
  if (text.find_first_of("'\"") != std::string::npos) return value;
  // One semicolon anywhere makes it the separator, so "1,5;2,5" gives the two items "1,5" and
  // "2,5" and the commas survive.
  const char separator = text.find(';') != std::string::npos ? ';' : ',';
  std::vector<Variant> items;
  size_t start = 0;
  // The bound includes the text's size so that an empty tail is visited and the loop still ends:
  // for "a,b" start runs 0, 2, 4 against a size of 3.
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    const size_t first = item.find_first_not_of(' ');
    const size_t last = item.find_last_not_of(' ');
    // Items are trimmed of blanks and empty ones dropped: "a, ,b" gives two items, and a text of
    // blanks gives an empty array, not null.
    if (first != std::string::npos) items.emplace_back(item.substr(first, last - first + 1));
    start = end + 1;
  }
  return Variant::Array(std::move(items));
}

// A prompt without a variable name is known by its position, the third as "prompt_2".
// AddPromptParams and CopyPromptValues both call this, so the prompts must keep their order
// between preparing and executing.
std::string PromptName(const TMDPrompt& prompt, int32_t index) {
  return prompt.VariableName.empty() ? "prompt_" + std::to_string(index) : prompt.VariableName;
}

// A value that links to another object (an outrigger named like the attribute) is written
// as a key of that object: its level's display and code show it.
void AddLinkLookup(TMDUniverse& universe, const TMDQueryMember& member, TQELSymbolDef& definition) {
  TMDOAttribute* attribute = universe.FindAttribute(member.SourceExpression, false);
  if (attribute == nullptr) return;
  TMDO& mdo = attribute->GetMDO();
  if (mdo.GetOutriggers().Find(attribute->Name) == nullptr) return;
  const uint8_t type = attribute->GetDataType();
  // These are the two types that SetSymbolType writes with format 'D'; they get no link.
  if (type == 9 || type == 11) return;
  // For an attribute "Client" of alias "Sales" the linked key is looked up as "Sales.Client.OID";
  // without such a level key the definition stays as it was.
  TMDOAttribute* key = universe.FindAttribute(mdo.Alias() + "." + attribute->Name + ".OID", false);
  if (key == nullptr || key->LevelName.empty() || !key->IsLevelKey()) return;
  const TMDOLevel& level = key->GetLevel();
  const std::string linked = key->GetMDO().Alias();
  // A display or code equal to the key would show nothing new and counts as absent; when both are
  // absent no look-up is set.
  const auto pick = [&](const std::string& other) {
    return !other.empty() && other != level.KeyAttribute ? linked + "." + other : std::string();
  };
  const std::string display = pick(level.DisplayAttribute);
  const std::string code = pick(level.CodeAttribute);
  if (display.empty() && code.empty()) return;
  definition.SetLookupDisplay(display);
  definition.SetLookupDisplay2(code);
  definition.SetLookupKey(linked + "." + level.KeyAttribute);
  definition.SetLookupStruct(kMDLookupText);
}

}  // namespace

void SetSymbolType(uint8_t data_type, int32_t size, TQELSymbolDef& definition) {
  // The size is held to 16 bits, so 70000 becomes 65535 and a negative size 0. Decimals of -1
  // leave the definition's own decimals untouched.
  const auto set = [&](char letter, int32_t new_size, int32_t decimals) {
    definition.SetFormat(letter);
    definition.SetSize(static_cast<uint16_t>(std::clamp(new_size, 0, 0xFFFF)));
    if (decimals >= 0) definition.SetDecimals(static_cast<uint8_t>(decimals));
  };
  switch (data_type) {
    case 0:
      // The message takes the definition's caption, so callers should store the caption before
      // they set the type.
      throw EMDQueryViewError(Ansi("Tipo do atributo não definido:") + definition.GetCaption());
    // This is the one type that uses the caller's size; the other listed types have fixed sizes,
    // and an unlisted type leaves the definition unchanged.
    case 1: set('A', size, -1); break;
    case 2:
    case 3: set('N', 8, 0); break;
    case 5: set('B', 1, -1); break;
    case 6:
    case 7:
    case 8: set('N', 15, 7); break;
    case 9:
    case 11: set('D', 10, -1); break;
    case 10: set('T', 8, -1); break;
    case 15:
    case 17: set('I', 0, -1); break;
    case 16: set('A', 0, -1); break;
    case 29: set('R', 0, -1); break;
    default: break;
  }
}

// Copies how columns are shown, matched by name, and keeps the target's own format and size. The
// result is true when a target column has no counterpart or a text size differs, in nested records
// too.
bool CopySymbolDefDisplay(TQELSymbolDefs& target, const TQELSymbolDefs& source) {
  bool differ = false;
  for (int32_t i = 0; i < target.GetCount(); ++i) {
    TQELSymbolDef& to = target.GetItem(i);
    const int32_t index = source.IndexOf(to.Name());
    if (index < 0) {
      differ = true;
      continue;
    }
    const TQELSymbolDef& from = source.GetItem(index);
    // An alias that merely repeats the name is stored as empty.
    to.SetAlias(from.GetAlias() == from.Name() ? std::string_view() : from.GetAlias());
    to.SetStoredCaption(from.GetStoredCaption());
    to.SetMask(from.Mask());
    to.SetFlags(from.Flags());
    to.SetOrder(from.Order());
    to.SetProjectionType(from.ProjectionType());
    to.SetSourceExpression(from.SourceExpression());
    to.SetCalcExpression(from.CalcExpression());
    to.SetCrossTab(from.CrossTab());
    if (to.Format() == 'A' && to.Size() != from.Size()) differ = true;
    // The recursive call stands left of the "or" so that nested columns are copied even when a
    // difference was already found.
    if (to.Format() == 'R' && from.RecordDefs() != nullptr)
      differ = CopySymbolDefDisplay(to.GetRecordDefs(), *from.RecordDefs()) || differ;
  }
  return differ;
}

TqelMDQueryView::TqelMDQueryView()
    : params_(std::make_unique<TqelRecordset>(TStructureKind::kParameters)),
      requested_(std::make_unique<TQELSymbolDefs>()) {
  // The two pass-through parameters are there from the start, so Params can be read before the
  // first Prepare.
  params_->SetName(kDirectPassthrough);
  params_->SetFieldDefs(PassthroughParams());
}

// Takes back the OnChange hook, which captures this view; a query that outlives the view would
// otherwise call into a destroyed object.
TqelMDQueryView::~TqelMDQueryView() { SetMDQuery(nullptr); }

void TqelMDQueryView::SetMDQuery(TMDProcessor* query) {
  if (query == query_) return;
  // The old query loses its hook before the new one gets it, so a change to a query no longer
  // shown cannot unprepare this view.
  if (query_ != nullptr) query_->OnChange = nullptr;
  query_ = query;
  if (query_ != nullptr) {
    query_->OnChange = [this](TMDQueryDef&) {
      // BuildRequest adds members to the query itself; without the flag that would unprepare the
      // view in the middle of preparing it.
      if (!building_) Unprepare();
    };
  }
  prepared_ = false;
}

void TqelMDQueryView::SetTransaction(const std::string& method_name) {
  if (method_name != kDirectPassthrough)
    throw EMDQueryViewError("The transaction is dynamic and can not be changed.");
}

void TqelMDQueryView::Prepare() {
  if (prepared_) return;
  if (query_ == nullptr) throw EMDQueryViewError("The query view has no query");
  // A query with conditions but no members passes; it takes the absence of both to be refused.
  if (query_->GetMemberCount() == 0 && query_->GetConditions().Count() == 0)
    throw EMDQueryViewError(Ansi("Nenhum atributo foi escolhido para consulta."));
  // A fresh recordset drops the rows and values of the previous request, so callers must fill in
  // parameter values after Prepare.
  params_ = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
  params_->SetName(kDirectPassthrough);
  params_->SetFieldDefs(PassthroughParams());
  BuildRequest();
  // Set after BuildRequest returns, so that an exception leaves the view unprepared and the next
  // call tries again.
  prepared_ = true;
}

void TqelMDQueryView::BuildRequest() {
  // The destructor clears the flag on an exception as well; a flag left set would make the view
  // ignore later changes to its query.
  struct TBuilding {
    bool& flag;
    explicit TBuilding(bool& f) : flag(f) { flag = true; }
    ~TBuilding() { flag = false; }
  } building(building_);
  TMDProcessor& query = *query_;
  // Key members must be in the query before its Prepare, which writes the command text from the
  // members.
  if (query.Mode == kQuerySelect) AddKeyMembers();
  query.Prepare(command_text_);
  auto parameters = std::make_unique<TQELSymbolDefs>();
  // Works on a copy that already holds what a derived view added. Parameters and result structure
  // are stored together at the end, so an exception on the way leaves the earlier pair in place.
  parameters->Assign(*params_->GetFieldDefs());
  std::unique_ptr<TQELSymbolDefs> result = std::make_unique<TQELSymbolDefs>();
  if (query.Mode == kQuerySelect) {
    if (query.Universe() != nullptr) AddPromptParams(*query.Universe(), *parameters);
    result = BuildResultDefs(query);
  } else if (query.Mode == kQuerySerialize) {
    // In this mode the members become parameters and the requested result stays empty; in modes
    // other than these two, neither set gains a member.
    BuildSerializeDefs(query, *parameters);
  }
  params_->SetFieldDefs(std::move(parameters));
  requested_ = std::move(result);
}

void TqelMDQueryView::AddKeyMembers() {
  TMDProcessor& query = *query_;
  TMDUniverse* universe = query.Universe();
  if (universe == nullptr) return;
  // Candidates are gathered first because AddDim below changes the count this loop runs on. The
  // map also folds several dimensions of one level into one key, taking the origin of the first.
  std::map<std::string, int32_t> keys;  // sorted by name
  for (int32_t i = 0; i < query.GetDimCount(); ++i) {
    TMDQueryMember& member = query.GetDim(i);
    if (!member.IsGroupingMember() || member.LevelKeyAttribute.empty() || member.DataType == 16)
      continue;
    const std::string name = member.MDOAlias + "." + member.LevelKeyAttribute;
    TMDOAttribute* attribute = universe->FindAttribute(name, false);
    if (attribute == nullptr) continue;
    const bool main_level = !attribute->LevelName.empty() && attribute->IsLevelKey() &&
                            attribute->GetLevel().IsMain();
    // A key qualifies when its object is of kind 0 or when it is the key of a main level; other
    // keys are left out.
    if (attribute->GetMDO().GetKind() == 0 || main_level) keys.emplace(name, i);
  }
  for (const auto& [name, index] : keys) {
    // A key the query already has is not added again, which also keeps repeated preparations from
    // piling up members.
    if (query.FindMemberByExpression(name) != nullptr) continue;
    const auto& from = static_cast<TMDDimQueryMember&>(query.GetDim(index));
    TMDDimQueryMember& added = query.AddDim();
    added.SetExpression(name);
    // The key goes to the same axis as the dimension it belongs to, and Visible 0 keeps its column
    // from being flagged visible.
    added.Origin = from.Origin;
    added.Visible = 0;
  }
}

void TqelMDQueryView::AddPromptParams(TMDUniverse& universe, TQELSymbolDefs& definitions) {
  TMDPromptList& prompts = query_->GetPrompts();
  for (int32_t n = 0; n < prompts.Count(); ++n) {
    TMDPrompt& prompt = prompts.GetItem(n);
    TMDOAttribute* attribute =
        prompt.AttributeText.empty() ? nullptr : universe.FindAttribute(prompt.AttributeText, false);
    if (!prompt.Info.Resolved() && attribute != nullptr)
      GetExprInfo(universe, prompt.AttributeText, prompt.Info);
    const std::string name = PromptName(prompt, n);
    const std::string& caption = prompt.Texts[0];
    const std::string& group = prompt.Texts[1];
    const std::string default_caption = caption.empty() ? prompt.Info.Caption : caption;
    std::string group_param;
    // Prompts of one group share a parameter whose value is the name of the chosen prompt; the
    // visibility rules below compare against it.
    if (!group.empty()) {
      group_param = "grp_" + group;
      TQELSymbolDef* grouping = FindDefinition(definitions, group_param);
      if (grouping == nullptr) {
        grouping = &definitions.AddSymbol(group_param);
        grouping->SetOrder(static_cast<uint16_t>(definitions.GetCount() - 1));
        grouping->SetStoredCaption(group);
        grouping->SetFlags(kMDVisibleFlag);
        grouping->SetFormat('A');
        grouping->SetSize(200);
      }
      // Each prompt of the group extends the list. After "p1" and "p2" with captions "Cliente" and
      // "Cidade" it reads "list:'p1','Cliente';'p2','Cidade';".
      std::string lookup = grouping->LookupStruct().empty() ? "list:" : grouping->LookupStruct();
      grouping->SetLookupStruct(lookup + "'" + name + "','" + default_caption + "';");
    }
    if (prompt.Kind == 3) {
      TQELSymbolDef& interval = definitions.AddSymbol(name + "_interval");
      interval.SetOrder(static_cast<uint16_t>(definitions.GetCount() - 1));
      interval.SetStoredCaption("Data");
      interval.SetFlags(kMDVisibleFlag);
      interval.SetLookupStruct(Ansi(
          "list:'1','Hoje';'2','Esta Semana';'3','Este Mês';'4','Este Trimestre';"
          "'5','Este Semestre';'6','Este Ano';'0','Outro'"));
      interval.SetFormat('N');
      interval.SetSize(8);
      interval.SetDecimals(0);
      if (!group_param.empty()) interval.SetVisibilityRule(group_param + "=" + name);
    }
    // A name defined earlier keeps its definition, be it from a previous prompt or from a derived
    // view.
    if (FindDefinition(definitions, name) != nullptr) continue;
    const bool range = prompt.Kind == 2 || prompt.Kind == 3;
    // A range prompt "dt" becomes "dt_start" and "dt_end". CopyPromptValues reads the values under
    // these same suffixes, so both places must change together.
    const std::vector<std::pair<std::string, std::string>> values =
        range ? std::vector<std::pair<std::string, std::string>>{{name + "_start", " Inicial"},
                                                                 {name + "_end", " Final"}}
              : std::vector<std::pair<std::string, std::string>>{{name, ""}};
    for (const auto& [value_name, suffix] : values) {
      TQELSymbolDef& definition = definitions.AddSymbol(value_name);
      definition.SetOrder(static_cast<uint16_t>(definitions.GetCount() - 1));
      definition.SetFlags(kMDVisibleFlag);
      if (prompt.Kind == 3) {
        // The start and end are shown when the interval is 0, the entry "Outro" of the list above;
        // in a group the prompt must also be the chosen one.
        definition.SetVisibilityRule("(" + name + "_interval=0)" +
                                     (group_param.empty() ? std::string()
                                                          : " and (" + group_param + "='" + name + "')"));
      } else if (!group_param.empty()) {
        definition.SetVisibilityRule("(" + group_param + "='" + name + "')");
      }
      // Captions are settled by the last one set: the expression's caption, then the level's
      // caption, then the prompt's own text.
      definition.SetStoredCaption(prompt.Info.Caption + suffix);
      std::string lookup;
      if (attribute != nullptr && prompt.Info.Kind == 1 && !attribute->LevelName.empty() &&
          attribute->IsLevelKey()) {
        TMDOLevel& level = attribute->GetLevel();
        const std::string alias = attribute->GetMDO().Alias();
        definition.SetStoredCaption(level.Caption + suffix);
        // For a list prompt or data type 1 the key itself may serve as display or code; otherwise
        // an attribute equal to the key is dropped from the look-up.
        const bool plain = prompt.Kind == 1 || prompt.Info.DataType == 1;
        const auto pick = [&](const std::string& other) {
          return !other.empty() && (other != level.KeyAttribute || plain) ? alias + "." + other
                                                                          : std::string();
        };
        const std::string display = pick(level.DisplayAttribute);
        const std::string code = pick(level.CodeAttribute);
        definition.SetLookupDisplay(display);
        definition.SetLookupDisplay2(code);
        if (!display.empty() || !code.empty()) {
          definition.SetLookupKey(alias + "." + level.KeyAttribute);
          lookup = kMDLookupText;
          definition.SetLookupStruct(lookup);
        }
      }
      // A single-value prompt with a look-up keeps the type of its attribute, while a list becomes
      // text of size 8192 with or without one. Range prompts fall through to the plain type.
      if (!lookup.empty() && prompt.Kind == 0) {
        definition.SetStyle(5);
        SetSymbolType(prompt.Info.DataType, prompt.Info.Size, definition);
      } else if (!lookup.empty() && prompt.Kind == 1) {
        definition.SetStyle(6);
        definition.SetFormat('A');
        definition.SetSize(8192);
      } else if (prompt.Kind == 1) {
        // A list's items arrive as one text ("1,3,5"), whatever the type of each item.
        definition.SetFormat('A');
        definition.SetSize(8192);
      } else {
        SetSymbolType(prompt.Info.DataType, prompt.Info.Size, definition);
      }
      if (!caption.empty()) definition.SetStoredCaption(caption);
      if (!prompt.Expression.empty()) definition.SetSourceExpression(prompt.Expression);
    }
  }
}

void TqelMDQueryView::AddResultDefinition(TMDQueryMember& member, int32_t order,
                                          TQELSymbolDefs& definitions) {
  TQELSymbolDef& definition = definitions.AddSymbol(member.GetName());
  if (!member.Alias.empty()) definition.SetAlias(member.Alias);
  definition.SetStoredCaption(member.GetCaption());
  definition.SetOrder(static_cast<uint16_t>(order));
  definition.SetMask(member.DisplayFormat);
  definition.SetProjectionType(member.GetOutputKind());
  definition.SetSourceExpression(member.SourceExpression);
  uint16_t flags = 0;
  if (member.IsFact() == 0) {
    const auto& dimension = static_cast<TMDDimQueryMember&>(member);
    if (dimension.OrderingActive != 0) flags |= kOrderingActive;
    // The axis is set before the flags because the visible flag below depends on it: a dimension
    // with cross tab 0 is not flagged visible, whereas a fact needs no axis.
    definition.SetCrossTab(CrossTabOf(dimension.Origin));
    if (definition.CrossTab() != 0 && member.Visible != 0 && !member.IsRunningHelper())
      flags |= kMDVisibleFlag;
    if (member.IsLevelKey != 0) flags |= kLevelKey;
  } else if (member.Visible != 0 && !member.IsRunningHelper()) {
    flags |= kMDVisibleFlag;
  }
  definition.SetFlags(flags);
  SetSymbolType(member.DataType, member.DataSize, definition);
  if (member.SubQuery != nullptr) {
    // A nested query becomes a nested record structure, built by the same rules through recursion.
    if (auto* sub = dynamic_cast<TMDProcessor*>(member.SubQuery.get()); sub != nullptr)
      definition.SetRecordDefs(BuildResultDefs(*sub));
  }
  // Text columns with active ordering are made 11 longer, so size 30 becomes 41; this must follow
  // SetSymbolType, which sets the base size.
  if ((flags & kOrderingActive) != 0 && definition.Format() == 'A')
    definition.SetSize(static_cast<uint16_t>(definition.Size() + 11));
}

// Works in two passes, plain columns first and then compound and running members, so a calculated
// member finds a plain column of the same name already there.
std::unique_ptr<TQELSymbolDefs> TqelMDQueryView::BuildResultDefs(TMDProcessor& query) {
  auto definitions = std::make_unique<TQELSymbolDefs>();
  for (int32_t i = 0; i < query.GetMemberCount(); ++i) {
    TMDQueryMember& member = query.GetMember(i);
    if (member.GetIsCompound() || member.RunningKind != 0) continue;
    // The first member of a name defines the column; later plain members of that name are passed
    // over.
    if (FindDefinition(*definitions, member.GetName()) != nullptr) continue;
    AddResultDefinition(member, i, *definitions);
  }
  if (!CreateCalcFields) return definitions;
  for (int32_t i = 0; i < query.GetMemberCount(); ++i) {
    TMDQueryMember& member = query.GetMember(i);
    if (!member.GetIsCompound() && member.RunningKind == 0) continue;
    std::string name = member.GetName();
    // A member whose name is taken and which has no caption of its own has nothing to add. With a
    // caption it goes on, and a compound one then renames the existing column.
    if (FindDefinition(*definitions, name) != nullptr && member.Caption.empty()) continue;
    if (member.RunningKind != 0) {
      if (FindDefinition(*definitions, name) == nullptr) {
        TQELSymbolDef& running = definitions->AddSymbol(name);
        running.SetOrder(static_cast<uint16_t>(i));
        running.SetStoredCaption(member.GetCaption());
        if (!member.Alias.empty()) running.SetAlias(member.Alias);
        running.SetMask(member.DisplayFormat);
        SetSymbolType(member.DataType, member.DataSize, running);
        running.SetSourceExpression(member.SourceExpression);
        running.SetCalcExpression(RunningCalcExpression(query, member));
        running.SetProjectionType(5);
        running.SetFlags(member.Visible != 0 && !member.IsRunningHelper() ? kMDVisibleFlag : 0);
      }
      // A running member yields two columns: "Rk" with the window expression and "_aux_Rk" with
      // the member's SQL expression, which the window expression refers to. The second is hidden
      // by the RunningKind test below.
      name = "_aux_" + name;
    }
    if (TQELSymbolDef* existing = FindDefinition(*definitions, name); existing != nullptr) {
      existing->SetStoredCaption(member.GetCaption());
      continue;
    }
    TQELSymbolDef& calculated = definitions->AddSymbol(name);
    calculated.SetCalcExpression(member.SqlExpression);
    calculated.SetProjectionType(member.GetOutputKind());
    calculated.SetOrder(static_cast<uint16_t>(i));
    calculated.SetStoredCaption(member.GetCaption());
    if (!member.Alias.empty()) calculated.SetAlias(member.Alias);
    calculated.SetMask(member.DisplayFormat);
    SetSymbolType(member.DataType, member.DataSize, calculated);
    calculated.SetSourceExpression(member.SourceExpression);
    const bool visible =
        member.Visible != 0 && !member.IsRunningHelper() && member.RunningKind == 0;
    calculated.SetFlags(visible ? kMDVisibleFlag : 0);
  }
  return definitions;
}

std::string TqelMDQueryView::RunningCalcExpression(TMDProcessor& query, TMDQueryMember& member) {
  // A break must name a member of this query, since the expression is built from member names;
  // otherwise an error tells the function and the text not found.
  const auto break_member = [&](const std::string& text, const char* function) -> TMDQueryMember& {
    TMDQueryMember* found = query.FindMemberByExpression(text);
    if (found == nullptr)
      throw EMDQueryViewError(Ansi("Erro: Função ") + function +
                              Ansi("() faz referência de quebra a atributo não existente:") + text);
    return *found;
  };
  const auto joined = [](const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ",") + name;
    return text;
  };
  switch (member.RunningKind) {
    case 1:
    // Kinds 1 and 3 differ in the function name alone. Member "Rk" with a break on "Regiao" gives
    // "RANK(_aux_Rk,[Regiao])", and without breaks the brackets stay empty.
    case 3: {
      std::vector<std::string> names;
      for (const std::string& item : member.Breaks) names.push_back(break_member(item, "Rank").GetName());
      return std::string(member.RunningKind == 1 ? "RANK(_aux_" : "DRANK(_aux_") + member.GetName() +
             ",[" + joined(names) + "])";
    }
    case 2:
    case 5: {
      const char* function = member.RunningKind == 2 ? "RSum" : "DRSum";
      std::vector<std::string> partition;
      std::vector<std::string> breaks;
      // Without breaks all dimensions except running helpers form the partition and the second
      // list is empty, as in "RSUM(_aux_Total,[Regiao,Cidade],[])".
      if (member.Breaks.empty()) {
        for (int32_t i = 0; i < query.GetDimCount(); ++i)
          if (!query.GetDim(i).IsRunningHelper()) partition.push_back(query.GetDim(i).GetName());
      } else {
        std::set<std::string> levels;
        std::vector<TMDQueryMember*> named;
        for (const std::string& item : member.Breaks) {
          TMDQueryMember& found = break_member(item, function);
          named.push_back(&found);
          // Level names are kept in upper case because the look-up below ignores case. A break
          // without a level adds the empty name, which then matches dimensions without a level.
          levels.insert(AnsiUpperCase(found.LevelName));
        }
        const auto is_break = [&](const std::string& source) {
          return std::any_of(member.Breaks.begin(), member.Breaks.end(),
                             [&](const std::string& item) { return AnsiSameText(item, source); });
        };
        for (int32_t i = 0; i < query.GetDimCount(); ++i) {
          TMDQueryMember& dimension = query.GetDim(i);
          const bool in_levels = levels.count(AnsiUpperCase(dimension.LevelName)) != 0;
          const bool named_break = is_break(dimension.SourceExpression);
          // With BreakFlag 0 a dimension is taken when it is neither a break nor on a break's
          // level; with another value it must be both.
          const bool take = member.BreakFlag == 0 ? !in_levels && !named_break : in_levels && named_break;
          if (!take) continue;
          partition.push_back(dimension.GetName());
          breaks.push_back(dimension.GetName());
        }
        // The named breaks join the partition but not the second list. With dimensions Regiao,
        // Cidade and Mes on separate levels, a break on Regiao and BreakFlag 0, the lists are
        // [Cidade,Mes,Regiao] and [Cidade,Mes].
        for (TMDQueryMember* found : named) partition.push_back(found->GetName());
      }
      return std::string(member.RunningKind == 2 ? "RSUM(_aux_" : "DRSUM(_aux_") + member.GetName() +
             ",[" + joined(partition) + "],[" + joined(breaks) + "])";
    }
    default:
      return member.SqlExpression;
  }
}

// Writes the members into the parameter definitions, after the pass-through ones, so a member
// whose name is already taken there is skipped.
void TqelMDQueryView::BuildSerializeDefs(TMDProcessor& query, TQELSymbolDefs& definitions) {
  for (int32_t i = 0; i < query.GetMemberCount(); ++i) {
    TMDQueryMember& member = query.GetMember(i);
    if (member.GetIsCompound()) continue;
    if (FindDefinition(definitions, member.GetName()) != nullptr) continue;
    if (member.RunningKind == 0) {
      AddResultDefinition(member, i, definitions);
      // Must directly follow AddResultDefinition, because the look-up is attached to the last
      // definition of the set.
      if (member.IsFact() == 0 && query.Universe() != nullptr)
        AddLinkLookup(*query.Universe(), member, definitions.GetItem(definitions.GetCount() - 1));
      continue;
    }
    // Running members have no window expression here; they are hidden fields holding the SQL
    // expression, made when calculated fields are wanted.
    if (!CreateCalcFields) continue;
    TQELSymbolDef& calculated = definitions.AddSymbol(member.GetName());
    calculated.SetOrder(static_cast<uint16_t>(i));
    calculated.SetStoredCaption(member.GetCaption());
    if (!member.Alias.empty()) calculated.SetAlias(member.Alias);
    calculated.SetMask(member.DisplayFormat);
    SetSymbolType(member.DataType, member.DataSize, calculated);
    calculated.SetCalcExpression(member.SqlExpression);
    calculated.SetProjectionType(member.GetOutputKind());
    calculated.SetFlags(0);
  }
}

void TqelMDQueryView::CopyPromptValues() {
  TMDPromptList& prompts = query_->GetPrompts();
  TQELSymbolDefs& definitions = *params_->GetFieldDefs();
  const auto value_of = [&](const std::string& name) {
    const int32_t index = definitions.IndexOf(name);
    // A row being appended counts as a row, so values not yet posted are read. An unknown name or
    // the absence of any row gives null.
    if (index < 0 || (params_->GetRecordCount() == 0 && !params_->AppendPending()))
      return Variant::Null();
    return params_->GetFieldValue(index);
  };
  for (int32_t n = 0; n < prompts.Count(); ++n) {
    TMDPrompt& prompt = prompts.GetItem(n);
    // Cleared first so that a value from an earlier execution is not taken for a current one.
    prompt.HasValue = false;
    const std::string name = PromptName(prompt, n);
    if (prompt.Kind == 2 || prompt.Kind == 3) {
      prompt.SetValue(value_of(name + "_start"));
      prompt.SetEndValue(value_of(name + "_end"));
      if (prompt.Kind == 3) prompt.SetInterval(value_of(name + "_interval"));
    } else if (prompt.Kind == 1) {
      // The list arrives as one text, so "1,3,5" reaches the prompt as an array of three items.
      prompt.SetValue(ListValue(value_of(name)));
    } else {
      prompt.SetValue(value_of(name));
    }
  }
}

// Reuses the script already in the parameter row when there is one, and otherwise runs the full
// request. On the short path prompt values are not read again, so values changed since the last
// ExecuteRequest do not reach the script.
void TqelMDQueryView::ExecuteAgain() {
  if (!prepared_ || !params_ || command_text_.empty() || params_->GetRecordCount() == 0) {
    ExecuteRequest();
    return;
  }
  params_->First();
  WriteLog();
}

void TqelMDQueryView::ExecuteRequest() {
  Prepare();
  // A row must exist before values are read or stored; a row the caller is still appending is used
  // as it is, with its values.
  if (params_->GetRecordCount() == 0 && !params_->AppendPending()) params_->Append();
  CopyPromptValues();
  TQELSymbolDefs& definitions = *params_->GetFieldDefs();
  const std::string data_source =
      query_->Universe() != nullptr ? DataSourceOf(*query_->Universe()) : std::string();
  params_->StoreFieldValue(definitions.IndexOf("DATASOURCE"), Variant(data_source));
  // Filter option and prompt values are set before GetSQL, since the script is written from the
  // query's state at that moment.
  query_->SetNoFilter(NoFilter);
  query_->GetSQL(command_text_);
  params_->StoreFieldValue(definitions.IndexOf("SCRIPT"), Variant(command_text_));
  // The requested structure travels with the parameters as a tag beside the script.
  params_->Tags().SetTag(kRequestedTag, RequestedStructureForm(*requested_));
  // A row still being appended has to be posted, while a row posted by an earlier run is updated
  // in place, so repeated runs keep using one row.
  if (params_->AppendPending()) {
    params_->Post();
  } else {
    params_->UpdateRow();
  }
  params_->First();
  WriteLog();
  // The steps above change the query while building_ is off, so the OnChange hook may have cleared
  // the flag although the request is complete.
  prepared_ = true;
}

// The query as the members and conditions tell it, then the script: nothing of the
// request's values or of who asked goes into the file.
//
// The file is written over in place and then cut to the new text's length, not truncated
// first: a file system that sees a file emptied and written again flushes it to disk at
// its close, and every query would wait for the disk (and the queries of all threads for
// one another, on the file's lock).
//
// A file that still holds the same text (the same file, untouched since this process wrote
// it: its device, inode, size and change time) is left alone: the same question asked over
// and over costs one stat, not a write that also wakes whatever watches the folder.
namespace {

// Describes the last complete write by this process: the text and the file's status right after
// it. Both count only while known is true, and the lock covers them and the writing itself.
struct TQueryLogState {
  std::mutex lock;
  std::string text;
  struct stat written {};
  bool known = false;
};

TQueryLogState& QueryLogState() {
  static TQueryLogState state;
  return state;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  // Both times are compared down to the nanosecond field, so that a second write within the same
  // second can still be told apart.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

void TqelMDQueryView::WriteLog() const {
  if (command_text_.empty()) return;
  try {
    std::string text;
    std::string grouping;
    for (int32_t i = 0; i < query_->GetMemberCount(); ++i) {
      TMDQueryMember& member = query_->GetMember(i);
      if (member.IsGroupingMember())
        grouping += (grouping.empty() ? "" : ", ") + member.Expression;
    }
    // With members "A.x" and "B.y" the text starts "select A.x, B.y", then an empty line and the
    // conditions if there are any. Without grouping members the conditions are left out and the
    // script stands alone.
    if (!grouping.empty()) {
      text += "select " + grouping + "\r\n\r\n";
      const std::string where = ConditionListText(query_->GetConditions());
      if (!where.empty()) text += " where " + where;
    }
    text += command_text_;
    TQueryLogState& state = QueryLogState();
    std::lock_guard guard(state.lock);
    struct stat now {};
    if (state.known && state.text == text && ::stat(kLogFileName, &now) == 0 &&
        SameFile(now, state.written))
      return;
    // Forgotten before the file is touched, so that a write that fails halfway makes the next call
    // write again, even for the same text.
    state.known = false;
    const int fd = ::open(kLogFileName, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    size_t written = 0;
    // One pwrite may take fewer bytes than asked, so the rest goes on from the offset reached. An
    // error or a zero count ends the loop, and the file is then neither cut nor remembered.
    while (written < text.size()) {
      const ssize_t n = ::pwrite(fd, text.data() + written, text.size() - written,
                                 static_cast<off_t>(written));
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    // Cuts what is left of a longer earlier text: 300 new bytes over 500 old ones leave 300. The
    // status is read after the cut, because the cut changes size and times.
    if (written == text.size() && ::ftruncate(fd, static_cast<off_t>(written)) != 0) {
      // Left longer than the text: a log, read by people.
    } else if (written == text.size() && ::fstat(fd, &state.written) == 0) {
      state.text = std::move(text);
      state.known = true;
    }
    ::close(fd);
  } catch (...) {
    // The log never fails a request.
  }
}

// Call it with the answer to the prepared request. The order of steps matters: columns, then
// missing calculated fields, then window values, then filter and sorting, which may refer to any
// of the earlier ones.
void TqelMDQueryView::RefreshFromResult(TqelRecordset& result) {
  if (result.GetFieldDefs() != nullptr && result.GetFieldDefs()->GetCount() > 0) {
    // A result that brings columns keeps their formats and sizes and takes the display properties.
    // Its calculated fields are dropped first, as the loop below adds the requested ones again.
    if (requested_->GetCount() > 0) result.ClearCalcFields();
    CopySymbolDefDisplay(*result.GetFieldDefs(), *requested_);
  } else {
    // A result without columns takes the whole requested structure, and the loop below then finds
    // nothing missing.
    result.SetFieldDefsCopy(*requested_);
  }
  for (int32_t i = 0; i < requested_->GetCount(); ++i) {
    const TQELSymbolDef& wanted = requested_->GetItem(i);
    if (result.GetFieldDefs()->IndexOf(wanted.Name()) >= 0) continue;
    TQELSymbolDefs holder;
    TQELSymbolDef& calculated = holder.AddSymbol(wanted.Name());
    calculated.Assign(wanted, true);
    // A requested column that the result lacks and that has no expression still gets a field, with
    // the expression "null", so that the structure is complete.
    if (calculated.CalcExpression().empty()) calculated.SetCalcExpression("null");
    result.AddCalcField(calculated);
  }
  // Computed before the window filter, so that the filter text can test ranks and running sums
  // worked out over the rows it is about to remove.
  result.ComputeOlapFields();
  if (query_ != nullptr && !query_->WindowFilterText.empty())
    result.Filter(query_->WindowFilterText, true);
  if (!SortFields.empty()) result.Order(SortFields, true);
}

}  // namespace qel
