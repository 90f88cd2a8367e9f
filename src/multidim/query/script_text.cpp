// The script of a select query: the members prepared, the query planned into levels, then
// the statements that fill each level's temporary table (deepest level first) and the
// main select. The select of one level comes from BuildSelect; this file writes what goes
// around it (the #set, #view and #createtable wrappers, indexes, inserts, the tables a
// level reads that a run fills itself) and the order of it all. A temporary table is
// written once per session run.
#include <algorithm>
#include <utility>
#include <vector>

#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "multidim/model/attribute.h"
#include "multidim/model/mdo.h"
#include "multidim/model/mdo_list.h"
#include "multidim/model/model_text.h"
#include "multidim/model/operator_tables.h"
#include "multidim/model/universe.h"
#include "multidim/query/processor.h"
#include "multidim/query/query_member.h"

namespace qel {

namespace {

// Turns a query into script text and leaves the results of planning on the query itself. Generate
// drives it: it clears members left by an earlier generation, plans, writes each level and then
// the main select, and copies back what must outlive the main level. Whatever a select reads is
// written ahead of it: pre-levels first, then source tables, then the statement. BuildTableLevel
// and BuildMainScript meet through InsertTarget, which turns a select into an insert. The
// session's MarkOnce remembers which temporary tables the run has already written.
constexpr const char* kCrLf = "\r\n";

// Searches the measure and, through its operands, the whole expression tree below it; operands
// that are not facts are passed over, so a marker on a dimension operand does not count.
bool JoinsLevelsByDimensions(TMDQueryMember& fact) {
  if (fact.Aggregation == kAggCollection) return true;
  for (const auto& entry : fact.GetLevels())
    if (!entry->Marker.empty()) return true;
  for (int32_t i = 0; i < fact.SubMembers.Count(); ++i) {
    auto& operand = static_cast<TMDQueryMember&>(fact.SubMembers.GetItem(i));
    if (operand.IsFact() == 1 && JoinsLevelsByDimensions(operand)) return true;
  }
  return false;
}

// A grouping measure's extremes and a collection tied to its outer row are joined to the
// report by its dimensions' attributes: beside them a dimension computed on one object's
// rows is computed after the select, over members of its attributes.
void ComputeDimensionsAfterTheSelectWhereLevelsJoinByThem(TMDProcessor& query) {
  if (query.DimensionsOnRows == 0) return;
  bool joined = false;
  for (int32_t i = 0; i < query.Facts().Count() && !joined; ++i) joined = JoinsLevelsByDimensions(query.Facts().GetMember(i));
  if (!joined) return;
  query.DimensionsOnRows = 0;
  // The members are collected first, so the walk over Dims() is finished before SetExpression
  // changes any of them, and the flag above is already off when the expressions are set again.
  std::vector<TMDQueryMember*> computed;
  for (int32_t i = 0; i < query.Dims().Count(); ++i)
    if (query.Dims().GetMember(i).IsExpression != 0) computed.push_back(&query.Dims().GetMember(i));
  for (TMDQueryMember* dimension : computed) dimension->SetExpression(dimension->SourceExpression);
}

// Separates with a bare comma, so A and B give "A,B" and an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}

// A fact member the last generation added for a condition goes, unless it is an internal
// member with an aggregate of its own.
bool IsStaleConditionMember(const TMDQueryMember& member) {
  return member.ForCondition != 0 && !(member.Internal != 0 && member.Aggregation != kAggExpression);
}

// An empty list hides nothing, so names pass freely until GetColumnDefs has filled VisibleColumns.
bool Visible(const std::vector<std::string>& visible, const std::string& name) {
  return visible.empty() ||
         std::any_of(visible.begin(), visible.end(), [&](const std::string& v) { return SameName(v, name); });
}

// Sorted by exact characters, so two spellings that differ in case are both kept; Visible scans
// the whole list ignoring case and does not depend on this order.
void AddVisible(std::vector<std::string>& visible, const std::string& name) {
  const auto at = std::lower_bound(visible.begin(), visible.end(), name);
  if (at == visible.end() || *at != name) visible.insert(at, name);
}

}  // namespace

void TMDProcessor::DropConditionMeasures() {
  // Each pass has to shorten the list or the loop would not end: a measure that Facts() no longer
  // holds is not freed there, so it is taken off here directly.
  while (ConditionMeasures.Count() > 0) {
    TMDCustomQueryListItem* made = &ConditionMeasures.GetItem(ConditionMeasures.Count() - 1);
    // Freed, it leaves this list too.
    if (!Facts().Remove(made)) ConditionMeasures.Remove(made);
  }
}

void TMDProcessor::PrepareMembers() {
  DropConditionMeasures();
  for (TMDQueryMemberList* list : {&Dims(), &Facts()}) {
    // Runs from the end because Delete moves the later members down, which would make a forward
    // walk skip the one after each deletion.
    for (int32_t i = list->Count() - 1; i >= 0; --i) {
      const TMDQueryMember& member = list->GetMember(i);
      if (member.ForCondition != 0 && member.Internal != 0) list->Delete(i);
    }
  }
  PrepareConditions();
}

void TMDProcessor::PrepareConditions() {
  ClassifyMemberConditions();
  // The query's own members take those its conditions name; a level's come with it.
  AssembleConditions(Derived == 0);
}

void TMDProcessor::DropStaleConditionMembers() {
  TMDQueryMemberList& facts = Facts();
  for (int32_t i = facts.Count() - 1; i >= 0; --i)
    if (IsStaleConditionMember(facts.GetMember(i))) facts.Delete(i);
}

void TMDProcessor::Generate(std::string& text) {
  CheckUniverse();
  ComputeDimensionsAfterTheSelectWhereLevelsJoinByThem(*this);
  DropStaleConditionMembers();
  AddCollectionLinkMembers();
  PrepareMembers();
  // No open run means this generation is not nested in another. A nested one gets 0 here, and the
  // loop below then does not ask for a separate level.
  Outermost = GetSession().RunCount() == 0 ? 1 : 0;
  TPlanContext context;
  context.Query = this;
  for (int32_t i = 0; i < Facts().Count(); ++i) {
    TMDQueryMember& member = Facts().GetMember(i);
    ComputeLevelSets(member, context);
    if (member.OwnLevel != 0 && !member.IsTopLevel() && Outermost != 0) context.SeparateLevel = true;
    if (member.SubMembers.Count() > 0 && member.RunningKind == 0) context.FullPlanning = true;
  }
  // Whatever happens, the run this generation opened ends and what it made goes.
  struct TRunEnd {
    // Declared after context, so it is destroyed first and its reference is still good, also when
    // planning or writing throws. The main level goes before the run ends.
    TMDProcessor& query;
    TPlanContext& context;
    ~TRunEnd() {
      context.MainLevel.reset();
      if (context.RunOpen) query.GetSession().EndRun();
      context.RunOpen = false;
      query.SubProcessors.clear();
    }
  } run_end{*this, context};
  PlanLevels(context);
  TMDProcessor& main = *context.MainLevel;
  main.PrepareMembers();
  // The caller's text is untouched up to here, so an exception during planning leaves it as it
  // was.
  text.clear();
  std::vector<TMDProcessor*> levels;
  for (const auto& level : context.Levels) levels.push_back(level.get());
  // Stable, so levels of equal depth keep the order planning gave them: depths 1, 3, 2, 3 are
  // written as 3, 3, 2, 1, with the earlier 3 still ahead of the later one.
  std::stable_sort(levels.begin(), levels.end(),
                   [](const TMDProcessor* a, const TMDProcessor* b) { return a->LevelDepth > b->LevelDepth; });
  for (TMDProcessor* level : levels) {
    if (EmitComments != 0) text += "//QUERY " + level->GetQueryName("") + kCrLf;
    text += BuildLevelScript(*level) + kCrLf + kCrLf;
  }
  if (EmitComments != 0) text += std::string("//MAIN ") + kCrLf;
  text += BuildMainScript(main) + ";" + kCrLf + kCrLf;
  // Has to run before this function returns, because run_end then frees the main level.
  CopyBackFromMain(main);
}

void TMDProcessor::CopyBackFromMain(TMDProcessor& main) {
  for (int32_t i = 0; i < main.Facts().Count(); ++i) {
    TMDQueryMember& source = main.Facts().GetMember(i);
    // A measure this query already has under that name keeps its own settings; only measures that
    // planning added to the main level are copied.
    if (FindMemberBySQLName(source.Name) != nullptr) continue;
    TMDQueryMember& copy = AddFact();
    copy.SetExpression(source.Expression);
    copy.Name = source.Name;
    // The mark lets DropStaleConditionMembers find the copy at the next Generate, so copies do not
    // pile up from one generation to the next.
    copy.ForCondition = 1;
    copy.HasTildeLevel = source.HasTildeLevel;
    copy.AggregateKind = source.GetOutputKind();
    CopyPlannedSettings(source, copy);
    // Set after CopyPlannedSettings so that 0 stands whatever was copied.
    copy.OutsideRun = 0;
  }
  for (int32_t i = 0; i < main.Dims().Count(); ++i) {
    TMDQueryMember& source = main.Dims().GetMember(i);
    // Dimensions are not added, unlike measures: one of the main level's without a namesake here
    // is passed over.
    for (int32_t j = 0; j < Dims().Count(); ++j) {
      TMDQueryMember& mine = Dims().GetMember(j);
      if (SameName(mine.Name, source.Name)) mine.OptionalJoin = source.OptionalJoin;
    }
  }
  OutputNames = main.OutputNames;
  GeneratedTableList = main.GeneratedTableList;
  WindowFilterText = main.WindowFilterText;
  // The query gets table entries of its own, since the main level's are gone once Generate
  // returns.
  for (const auto& table : main.Tables) Tables.AddTable().Assign(*table);
}

std::string TMDProcessor::BuildLevelScript(TMDProcessor& level) {
  std::string text = BuildPreLevels(level);
  text += BuildTableScripts(level);
  // A nonzero Materialize selects the view form, not a stored table; with 0, BuildTableLevel may
  // still choose a view by its own test.
  text += level.Materialize != 0 ? BuildViewLevel(level) : BuildTableLevel(level, false);
  return text;
}

std::string TMDProcessor::BuildMainScript(TMDProcessor& main) {
  std::string text = BuildPreLevels(main);
  text += BuildTableScripts(main);
  text += BuildSubScripts(main);
  // The target is read from this query, not from main: BuildTableLevel sets it on a union branch
  // just while that branch is generated, and the select then feeds the level's table.
  if (!InsertTarget.empty())
    text += "insert into #replace(" + InsertTarget + ") (" + GetInsertFields() + ")" + kCrLf;
  text += BuildUnionSelect(main);
  return text;
}

// Branches are joined into one statement with no closing semicolon, because the callers either
// wrap the text in a view or end the statement themselves.
std::string TMDProcessor::BuildUnionSelect(TMDProcessor& level) {
  std::string text;
  BuildSelect(level, text);
  for (TMDProcessor* branch = level.NextUnionBranch.get(); branch != nullptr;
       branch = branch->NextUnionBranch.get()) {
    std::string select;
    BuildSelect(*branch, select);
    text += std::string(kCrLf) + " union all " + kCrLf + select;
  }
  return text;
}

// The select is wrapped as it is: this form has no column definitions, index or insert.
std::string TMDProcessor::BuildViewLevel(TMDProcessor& level) {
  return "#private() #set(" + level.GetQueryName("") + ",{#view(" + BuildUnionSelect(level) + ")});";
}

std::string TMDProcessor::BuildTableLevel(TMDProcessor& level, bool get_only) {
  const int32_t tables = level.Tables.Count();
  // With that first condition met, one table is enough for a view, and a level with PerMemberLevel
  // set may have up to two. Two tables without PerMemberLevel, or three with it, still get a
  // stored table.
  if (level.AllFactsTildeNotTop() && (tables == 1 || (tables < 3 && level.PerMemberLevel != 0)))
    return BuildViewLevel(level);
  const std::string name = level.GetQueryName("");
  // GetColumnDefs also refills level.VisibleColumns, which GetInsertFields reads, so the columns
  // have to be defined before the level's insert is written.
  std::string text =
      "#set(" + name + ",${#createtable(" + Joined(level.GetColumnDefs(true)) + ")});" + kCrLf;
  std::vector<std::string> index;
  for (int32_t i = 0; i < level.Dims().Count(); ++i) {
    TMDQueryMember& member = level.Dims().GetMember(i);
    if (!member.IsOutputMember() || IsNonGroupableType(member.DataType)) continue;
    if (auto* dim = dynamic_cast<TMDDimQueryMember*>(&member); dim != nullptr && dim->IsDegenerate != 0) continue;
    index.push_back(member.Name);
  }
  // The index needs at least one column, so none is written when every dimension was left out
  // above.
  if (!index.empty())
    text += "#noerror() create index idx_#replace(" + name + ") on #replace(" + name + ")(" + Joined(index) +
            ");" + kCrLf;
  text += "#private() ";
  // Here each union branch fills the same table in a statement of its own, where BuildUnionSelect
  // would join them with union all. The destructor of clear_target empties InsertTarget even if
  // generation throws; left set, it would turn the branch's later selects into inserts.
  for (TMDProcessor* branch = &level; branch != nullptr; branch = branch->NextUnionBranch.get()) {
    branch->InsertTarget = name;
    struct TClearTarget {
      TMDProcessor& branch;
      ~TClearTarget() { branch.InsertTarget.clear(); }
    } clear_target{*branch};
    std::string part;
    if (get_only)
      branch->GetSQL(part);
    else
      branch->Prepare(part);
    text += part;
    // The separator goes between branches only: three branches get two, and nothing is added after
    // the last.
    if (branch->NextUnionBranch) {
      text += std::string(";") + kCrLf;
      if (EmitComments != 0) text += std::string("//UNION ALL") + kCrLf;
    }
  }
  return text;
}

// A pre-level may have one of its own (the fact's rows a filter level takes its extreme
// from), written before it.
std::string TMDProcessor::BuildPreLevels(TMDProcessor& level) {
  // Materialize is not looked at for a pre-level; BuildTableLevel alone decides between view and
  // table.
  std::string text;
  for (TMDProcessor* branch = &level; branch != nullptr; branch = branch->NextUnionBranch.get())
    if (branch->PreLevel)
      text += BuildPreLevels(*branch->PreLevel) + BuildTableLevel(*branch->PreLevel, false) + kCrLf;
  return text;
}

std::string TMDProcessor::BuildSubScripts(TMDProcessor& level) {
  std::string text;
  for (const auto& sub : level.SubProcessors) {
    if (sub->Unnamed != 0) continue;
    // The key outlives this call, so a processor of the same name met later in the run is not
    // written again. Level names and the temporary names in BuildTableScripts share one set of
    // keys, so they must differ from each other.
    if (!GetSession().MarkOnce(sub->GetQueryName(""))) continue;
    text += BuildTableLevel(*sub, true) + kCrLf + kCrLf;
  }
  return text;
}

std::string TMDProcessor::BuildTableScripts(TMDProcessor& level) {
  // An empty table list means the select has not been built yet. It is built here for the tables
  // it leaves in the level, and its text is dropped.
  if (level.Tables.Count() == 0) {
    std::string ignored;
    BuildSelect(level, ignored);
  }
  std::string text;
  for (const auto& table : level.Tables) {
    const std::string& name = table->TemporaryName;
    // The empty name is tested first, so tables without a temporary name are skipped without
    // marking a key.
    if (name.empty() || !GetSession().MarkOnce(name)) continue;
    if (table->ClassUnion != 0) {
      text += ClassUnionScript(*table);
      continue;
    }
    if (!table->MethodName.empty())
      throw Exception("The table " + table->Name() + " is filled by the method " + table->MethodName +
                      ", which a multidimensional query cannot call");
    // Both lists are filled in one pass, so the created columns, the insert list and the select
    // list run in the same order.
    std::vector<std::string> typed;
    std::vector<std::string> names;
    for (int32_t i = 0; i < table->FieldCount(); ++i) {
      const TFieldsSchema& field = table->GetField(i);
      typed.push_back(field.Name + " " + SqlTypeName(field.DataType, field.Size));
      names.push_back(field.Name);
    }
    text += "#private() #set(" + name + ",${#createtable(" + Joined(typed) + ")})" + kCrLf + "insert into #replace(" +
            name + ")(" + Joined(names) + ") select " + Joined(names) + " from " + table->SourceText + ";" + kCrLf +
            kCrLf;
  }
  return text;
}

std::string TMDProcessor::ClassUnionScript(TTablesSchema& table) {
  TMDUniverse& universe = *Universe();
  // The part before the dollar sign names the class: "A$B" gives "A", and a name without the sign
  // is taken whole.
  const std::string model_name = table.Name().substr(0, table.Name().find('$'));
  TMDO& mdo_class = *universe.GetObject(model_name, true);
  std::vector<std::string> implementers;
  universe.FindImplementors(mdo_class.Name(), implementers);
  std::string text = "#set(" + table.TemporaryName + ",{#view(" + kCrLf;
  bool first = true;
  for (const std::string& implementer : implementers) {
    TMDO* object = universe.GetObject(implementer, false);
    if (object == nullptr) continue;
    std::unique_ptr<TMDProcessor> helper = NewHelper("query_" + mdo_class.Name());
    helper->KeepDuplicates = 1;
    for (int32_t a = 0; a < mdo_class.GetAttributes().Count(); ++a) {
      TMDOAttribute& wanted = mdo_class.GetAttributes().GetItem(a);
      // An implementer's attribute matches when its Implements list holds the class name, a dot
      // and the attribute name, as in "A.Code". The search stops at the first attribute that
      // matches.
      const std::string implemented = mdo_class.Name() + "." + wanted.Name;
      TMDOAttribute* found = nullptr;
      for (int32_t o = 0; o < object->GetAttributes().Count() && found == nullptr; ++o) {
        TMDOAttribute& candidate = object->GetAttributes().GetItem(o);
        for (const std::string& item : candidate.Implements)
          if (SameName(item, implemented)) found = &candidate;
      }
      TMDQueryMember& dim = helper->AddDim();
      // An attribute the implementer lacks still gets a column, a null literal with the type and
      // size of the class's attribute, because the branches of a union all need the same columns
      // in the same order.
      dim.SetExpression(found != nullptr ? object->Name() + "." + found->FullName : std::string("literal('null')"));
      if (found == nullptr) {
        dim.DataType = wanted.GetDataType();
        dim.DataSize = wanted.GetDataSize();
      }
      dim.Name = wanted.Name;
    }
    std::string select;
    BuildSelect(*helper, select);
    // A flag rather than the loop index, so that a skipped implementer leaves no stray union all
    // at the front.
    if (!first) text += std::string("union all") + kCrLf;
    text += select + kCrLf;
    first = false;
  }
  return text + ")});" + kCrLf + kCrLf;
}

// Besides returning the definitions it records each name in VisibleColumns; with clear_visible
// false the names add to those already there.
std::vector<std::string> TMDProcessor::GetColumnDefs(bool clear_visible) {
  if (clear_visible) VisibleColumns.clear();
  std::vector<std::string> defs;
  for (TMDQueryMemberList* list : {&Dims(), &Facts()}) {
    for (int32_t i = 0; i < list->Count(); ++i) {
      TMDQueryMember& member = list->GetMember(i);
      if (!member.IsOutputMember() || member.ConditionOnly != 0) continue;
      defs.push_back(ColumnName(member) + " " + KeptColumnTypeName(member.DataType, member.DataSize));
      AddVisible(VisibleColumns, member.Name);
    }
  }
  return defs;
}

// Table definitions and insert lists both take their spelling from here, so they agree: total
// becomes TOTAL, in double quotes where the universe asks for quoting. Without a universe it stays
// unquoted.
std::string TMDProcessor::ColumnName(const TMDQueryMember& member) const {
  const std::string upper = AnsiUpperCase(member.Name);
  return Universe() != nullptr && Universe()->GetCapabilities().QuoteIdentifiers != 0 ? "\"" + upper + "\"" : upper;
}

// The main level of this query's generation answers its columns in the order these
// names come in: its dimensions, then its measures, each in the query's order.
std::string TMDProcessor::GetInsertFields() {
  // A preset list is used as it stands, without the visibility filter.
  if (!InsertFields.empty()) return InsertFields;
  std::vector<std::string> names;
  // One pass for dimensions, then one for measures: members M (measure), D (dimension) give "D,M".
  for (const uint8_t fact : {0, 1}) {
    for (int32_t i = 0; i < GetMemberCount(); ++i) {
      const TMDQueryMember& member = GetMember(i);
      if (member.IsFact() == fact && Visible(VisibleColumns, member.Name)) names.push_back(ColumnName(member));
    }
  }
  return Joined(names);
}

std::vector<TMDQueryMember*> TMDProcessor::MembersInColumnOrder() {
  std::vector<TMDQueryMember*> members;
  for (TMDQueryMemberList* list : {&Dims(), &Facts()})
    for (int32_t i = 0; i < list->Count(); ++i) members.push_back(&list->GetMember(i));
  if (ColumnOrder.empty()) return members;
  // Dimensions come before measures. The rows of a collection are a nested rowset, which
  // the script engine answers after the select's own columns wherever its item stands: it
  // keeps its place at the end.
  const auto place = [&](const TMDQueryMember* member) {
    const auto at = std::find_if(ColumnOrder.begin(), ColumnOrder.end(),
                                 [&](const std::string& name) { return SameName(name, member->Name); });
    const int group = member->Aggregation == kAggCollection || member->DataType == 29 ? 2 : member->IsFact();
    // Compares by group first, then by position in ColumnOrder. A name not listed gets the list's
    // length, so it follows the listed ones of its group: with the order B, A, the dimensions A,
    // C, B come out as B, A, C.
    return std::pair(group, at - ColumnOrder.begin());
  };
  std::stable_sort(members.begin(), members.end(),
                   [&](const TMDQueryMember* a, const TMDQueryMember* b) { return place(a) < place(b); });
  return members;
}

}  // namespace qel
