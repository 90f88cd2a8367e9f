/*
 * Builds its own query over one attribute and lets the base view turn it into a request. Prepare
 * first makes the processor and its members, then runs the base Prepare, which comes back through
 * the overridden BuildRequest. There the level's parameters and the conditions that use them are
 * added before the base writes the script. The universe is borrowed and must outlive the view,
 * while the processor is owned and must be detached from the base before it is freed.
 */
#include "multidim/views/attribute_view.h"

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "multidim/model/attribute.h"
#include "multidim/model/level.h"
#include "multidim/model/mdo.h"
#include "multidim/model/universe.h"
#include "multidim/query/processor.h"
#include "multidim/query/query_member.h"
#include "recordset/recordset.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"

namespace qel {
namespace {

constexpr uint8_t kFact = 1;
constexpr uint16_t kDetailsSwitch = 0x0004;
constexpr uint8_t kBlob = 15;
constexpr uint8_t kMemo = 16;
constexpr uint8_t kGraphic = 17;

std::string Underscored(std::string text) {
  for (char& c : text)
    if (c == '.') c = '_';
  return text;
}

// The order number is the count after adding less one, so the definition that makes the count 4
// gets order 3.
TQELSymbolDef& AddParam(TQELSymbolDefs& definitions, const std::string& name) {
  TQELSymbolDef& definition = definitions.AddSymbol(name);
  definition.SetOrder(static_cast<uint16_t>(definitions.GetCount() - 1));
  return definition;
}

// "param_" and the number of definitions so far.
std::string NextParamName(const TQELSymbolDefs& definitions) {
  // Call it before AddParam: with DATASOURCE, SCRIPT and one level parameter present the next name
  // is "param_3", matching the order AddParam then gives.
  return "param_" + std::to_string(definitions.GetCount());
}

void TypeFrom(TMDOAttribute& attribute, TQELSymbolDef& definition) {
  SetSymbolType(attribute.GetDataType(), attribute.GetDataSize(), definition);
}

}  // namespace

// Detached here because own_query_ is destroyed before the base destructor runs, and that
// destructor would otherwise clear OnChange on a freed processor.
TqelMDAttributeView::~TqelMDAttributeView() { SetMDQuery(nullptr); }

void TqelMDAttributeView::SetAttribute(const std::string& path) {
  if (path == attribute_) return;
  attribute_ = path;
  Unprepare();
}

void TqelMDAttributeView::SetUniverse(TMDUniverse* universe) {
  if (universe == universe_) return;
  universe_ = universe;
  Unprepare();
}

void TqelMDAttributeView::Prepare() {
  if (Prepared()) return;
  // The base Prepare refuses a view without a query or members, so the query must exist first.
  MakeQuery();
  TqelMDQueryView::Prepare();
}

void TqelMDAttributeView::MakeQuery() {
  if (universe_ == nullptr) throw EMDQueryViewError("The attribute view has no universe");
  // The base still points at the old processor; it must let go before the next line frees it.
  SetMDQuery(nullptr);
  own_query_ = std::make_unique<TMDProcessor>();
  TMDProcessor& query = *own_query_;
  query.SetUniverse(universe_);
  query.SetNoFilter(NoFilter);
  query.BindingOption = 0;
  key_member_name_.clear();
  display_member_name_.clear();
  SortFields.clear();
  const auto add = [&](const std::string& path) -> TMDQueryMember& {
    TMDQueryMember& member = query.AddDim();
    member.SetExpression(path);
    return member;
  };
  // Names are read as soon as a member is added, and the members enter the query in the order key,
  // display, ordering, attribute.
  if (!key_attribute_.empty()) key_member_name_ = add(key_attribute_).GetName();
  if (!display_attribute_.empty()) {
    auto& display = static_cast<TMDDimQueryMember&>(add(display_attribute_));
    display_member_name_ = display.GetName();
    // With alias "Cli" and ordering expression "Seq" a further member "Cli.Seq" is added and
    // becomes the sort field in place of the display.
    if (!display.OrderingExpression.empty()) {
      const std::string ordering = display.MDOAlias + "." + display.OrderingExpression;
      SortFields.push_back(add(ordering).GetName());
    }
  }
  // Without an ordering expression the display sorts first and the key breaks ties; with neither,
  // SortFields stays empty and the result is not reordered.
  if (SortFields.empty()) {
    if (!display_member_name_.empty()) SortFields.push_back(display_member_name_);
    if (!key_member_name_.empty()) SortFields.push_back(key_member_name_);
  }
  if (!attribute_.empty()) {
    TMDQueryMember& member = add(attribute_);
    // CrossTabOf maps origin 3 to 0, so beside a key or display the attribute's own column does
    // not get the visible flag.
    if (!key_attribute_.empty() || !display_attribute_.empty())
      static_cast<TMDDimQueryMember&>(member).Origin = 3;
    attribute_member_name_ = member.GetName();
  }
  // Attached last, so the changes made while the query was being filled do not reach the view's
  // OnChange hook.
  SetMDQuery(&query);
}

// The level's key, code and display, the keys of the object's other levels and the
// level's further attributes as parameters; each adds its condition on the listed values.
void TqelMDAttributeView::AddLevelParams(TQELSymbolDefs& definitions, std::string& conditions) {
  TMDOAttribute& attribute = *universe_->FindAttribute(attribute_, true);
  TMDO& mdo = attribute.GetMDO();
  const std::string alias = mdo.Alias();
  // An attribute outside any level offers no parameters and leaves the conditions empty, so
  // BuildRequest sets no condition text.
  if (attribute.LevelName.empty()) return;
  TMDOLevel& level = attribute.GetLevel();
  // For alias "Cli" and member "Code" this defines the parameter "Cli_Code" and appends
  // "Cli.Code=prompt(':Cli_Code') and "; the trailing "and " is cut in BuildRequest.
  const auto own_param = [&](const std::string& member_name, bool visible) {
    const std::string path = alias + "." + member_name;
    TMDOAttribute* source = universe_->FindAttribute(path, true);
    const std::string name = Underscored(path);
    TQELSymbolDef& definition = AddParam(definitions, name);
    definition.SetStoredCaption(source->Caption);
    TypeFrom(*source, definition);
    definition.SetAlias(alias);
    definition.SetFlags(visible ? kMDVisibleFlag : 0);
    conditions += path + "=prompt(':" + name + "') and ";
  };
  if (!level.KeyAttribute.empty()) own_param(level.KeyAttribute, false);
  // Code and display are skipped when they repeat an earlier role, since the same path would
  // define the same parameter name twice.
  if (!level.CodeAttribute.empty() && level.CodeAttribute != level.KeyAttribute)
    own_param(level.CodeAttribute, true);
  if (!level.DisplayAttribute.empty() && level.DisplayAttribute != level.KeyAttribute &&
      level.DisplayAttribute != level.CodeAttribute)
    own_param(level.DisplayAttribute, true);
  if (mdo.GetKind() != kFact) {
    TMDOLevelList& levels = mdo.GetLevels();
    for (int32_t i = 0; i < levels.Count(); ++i) {
      TMDOLevel& other = levels.GetItem(i);
      // The attribute's own level was handled above, and a level without a key has nothing to put
      // a condition on.
      if (&other == &level || other.KeyAttribute.empty()) continue;
      const std::string key = alias + "." + other.KeyAttribute;
      const std::string name = NextParamName(definitions);
      TQELSymbolDef& definition = AddParam(definitions, name);
      definition.SetFlags(kMDVisibleFlag);
      definition.SetGroupName(Ansi("Níveis Superiores"));
      definition.SetStoredCaption(other.Caption);
      TypeFrom(*universe_->FindAttribute(key, true), definition);
      definition.SetLookupStruct(kMDLookupText);
      definition.SetLookupKey(key);
      if (!other.DisplayAttribute.empty() && other.DisplayAttribute != other.CodeAttribute)
        definition.SetLookupDisplay(alias + "." + other.DisplayAttribute);
      if (!other.CodeAttribute.empty()) definition.SetLookupDisplay2(alias + "." + other.CodeAttribute);
      conditions += key + "=prompt('" + name + "') and ";
    }
  }
  // This switch adds no condition, so its value does not narrow the listed values.
  TQELSymbolDef& details = AddParam(definitions, "_details");
  details.SetGroupName("Detalhes");
  details.SetDefault("1");
  details.SetFlags(kDetailsSwitch);
  details.SetFormat('B');
  details.SetSize(1);
  TMDOAttributeList& attributes = mdo.GetAttributes();
  for (int32_t i = 0; i < attributes.Count(); ++i) {
    TMDOAttribute& other = attributes.GetItem(i);
    // Details come from the same level, matched by name without regard to case. Attributes with a
    // level role, without a caption, or of the three large types are left out.
    if (&other == &attribute || !AnsiSameText(other.LevelName, level.Name)) continue;
    if (other.HasLevelRole() || other.Caption.empty()) continue;
    const uint8_t type = other.GetDataType();
    if (type == kBlob || type == kMemo || type == kGraphic) continue;
    const std::string name = NextParamName(definitions);
    TQELSymbolDef& definition = AddParam(definitions, name);
    definition.SetFlags(kMDVisibleFlag);
    definition.SetGroupName("Detalhes");
    definition.SetStoredCaption(other.Caption);
    definition.SetMask(other.Mask);
    TypeFrom(other, definition);
    const std::string path =
        other.LevelName.empty() ? alias + "." + other.Name : alias + "." + other.LevelName + "." + other.Name;
    conditions += path + "=prompt('" + name + "') and ";
  }
}

void TqelMDAttributeView::BuildRequest() {
  auto definitions = std::make_unique<TQELSymbolDefs>();
  definitions->Assign(*Params().GetFieldDefs());
  if (!attribute_.empty()) {
    MDQuery()->Distinct = 1;
    std::string conditions;
    AddLevelParams(*definitions, conditions);
    if (!conditions.empty()) {
      // Cuts the last "and " (4 characters): "Cli.Code=prompt(':Cli_Code') and " keeps its
      // condition and one trailing blank.
      conditions.resize(conditions.size() - 4);
      MDQuery()->SetConditionText(conditions);
    }
  }
  // Stored before the base call, which copies these definitions and passes over a prompt whose
  // name is already among them.
  Params().SetFieldDefs(std::move(definitions));
  TqelMDQueryView::BuildRequest();
}

std::unique_ptr<TqelMDAttributeView> CreateLookupView(TqelMDQueryView& view, std::string& attribute,
                                                      std::string& key_attribute,
                                                      std::string& display_attribute) {
  auto lookup = std::make_unique<TqelMDAttributeView>();
  // A view without a query gives a null universe, and Prepare then raises EMDQueryViewError.
  lookup->SetUniverse(view.MDQuery() != nullptr ? view.MDQuery()->Universe() : nullptr);
  lookup->SetAttribute(attribute);
  lookup->SetKeyAttribute(key_attribute);
  lookup->SetDisplayAttribute(display_attribute);
  lookup->Prepare();
  // The names exist once Prepare has made the members. If it raises, the caller's three strings
  // still hold their paths; a path given empty comes back empty.
  attribute = lookup->AttributeMemberName();
  key_attribute = lookup->KeyMemberName();
  display_attribute = lookup->DisplayMemberName();
  return lookup;
}

}  // namespace qel
