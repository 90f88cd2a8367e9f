// The processor's life: lists, names, the start of a generation and the cache of its
// text; see processor.h. The conditions' part is in query_conditions.cpp.
#include "multidim/query/processor.h"

#include <set>
#include <utility>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/model/condition_text.h"
#include "multidim/model/mdo.h"
#include "multidim/model/model_text.h"
#include "multidim/model/universe.h"
#include "multidim/query/query_member.h"

namespace qel {

TMDProcessor::TMDProcessor() { ConditionMeasures.NotifyChanges = false; }

// The destroy notice goes out first, while the processor is still whole, so that conditions using
// it as their source can forget it. The session is released next, and the owned union branch and
// pre-level go before the remaining fields are destroyed.
TMDProcessor::~TMDProcessor() {
  NotifyDestroyed();
  SetSession(nullptr);
  NextUnionBranch.reset();
  PreLevel.reset();
}

void TMDProcessor::Changed() {
  TMDQueryDef::Changed();
  ChangedFlag = 1;
}

void TMDProcessor::Clear() {
  QueryText.clear();
  DimensionsOnRows = 1;
  DeleteObjects.clear();
  ClearMembers();
  Prompts.Clear();
  PreparedConditions.Clear();
  FilterConditions.Clear();
}

// The list is walked from its end because Delete moves later members down: with condition members
// at 1 and 2 of three facts, deleting 2 and then 1 skips none.
void TMDProcessor::DropConditionMembers() {
  DropConditionMeasures();
  TMDQueryMemberList& facts = Facts();
  for (int32_t i = facts.Count() - 1; i >= 0; --i) {
    if (facts.GetMember(i).ForCondition != 0) facts.Delete(i);
  }
  for (int32_t i = 0; i < facts.Count(); ++i) facts.GetMember(i).Unbind();
}

// The guard sets the preparing flags and its destructor restores them on every way out, including
// the early return without a universe and an exception from GetSQL.
void TMDProcessor::Prepare(std::string& text) {
  struct TPreparing {
    TMDProcessor& processor;
    explicit TPreparing(TMDProcessor& p) : processor(p) {
      processor.Preparing = 1;
      processor.Prompts.AllHaveValues = 1;
    }
    ~TPreparing() {
      processor.Prompts.AllHaveValues = 0;
      processor.Preparing = 0;
      processor.Prepared = 1;
    }
  } preparing(*this);
  Prompts.RemoveMarked();
  ResetConditions(Conditions);
  DropConditionMembers();
  // Emptied before GetSQL runs, so that the call below cannot accept a text stamped by an earlier
  // Prepare.
  prepared_stamp_ = {};
  if (Universe() == nullptr) return;
  GetSQL(text);
  // Stamped after GetSQL, so the counts include whatever the generation itself changed.
  prepared_stamp_ = {true, ChangeCount(), DirtyMarks(), NoFilter};
}

// The exchange uses up the stamp whatever the answer. A stamp taken at change count 5 is refused
// at 6, and later calls go by the flags in GetSQL until the next Prepare.
bool TMDProcessor::TakePreparedText() {
  const TPreparedStamp stamp = std::exchange(prepared_stamp_, {});
  return stamp.valid && stamp.changes == ChangeCount() && stamp.dirty_marks == DirtyMarks() &&
         stamp.no_filter == NoFilter && GetActivePrompts().Count() == 0;
}

// Delete and serialize scripts are built anew on each call and never reach GeneratedText. Each is
// built in a local string, so a builder that throws leaves the caller's text as it was.
void TMDProcessor::GetSQL(std::string& text) {
  if (Mode == kQueryDelete) {
    std::string script;
    BuildDeleteScript(script);
    text = std::move(script);
    return;
  }
  if (Mode == kQuerySerialize) {
    std::string script;
    BuildSerializeScript(nullptr, "", script, "");
    text = std::move(script);
    return;
  }
  // Asked before the flags, since a stamp that still matches lets the text be used even while
  // Dirty or ChangedFlag is set.
  if (TakePreparedText()) {
    text = GeneratedText;
    return;
  }
  if (Dirty != 0 || ChangedFlag != 0 || ListPromptsChanged() || PromptStatesChanged()) {
    // GeneratedText is replaced and the prompt states are noted only once Generate has returned;
    // an exception leaves both as they were.
    std::string generated;
    Generate(generated);
    GeneratedText = std::move(generated);
    RememberPromptStates();
  }
  text = GeneratedText;
}

namespace {

// The fact objects and the objects with conditions of their own that the members (and
// their operands, recursively) read.
struct TObjectSets {
  std::set<std::string> facts;
  std::set<std::string> conditioned;
};

void CollectMemberObjects(TMDQueryMember& member, TObjectSets& sets) {
  if (TMDO* mdo = member.BoundMDO(); mdo != nullptr) {
    // Lower case makes aliases that differ only in case count as one object.
    const std::string alias = LowerName(mdo->Alias());
    if (mdo->GetKind() == kMDOFact || member.IsFact() == 1) sets.facts.insert(alias);
    if (mdo->Conditions().Count() > 0) sets.conditioned.insert(alias);
  }
  for (int32_t i = 0; i < member.SubMembers.Count(); ++i)
    CollectMemberObjects(static_cast<TMDQueryMember&>(member.SubMembers.GetItem(i)), sets);
}

TObjectSets CollectObjects(TMDQueryDef& query) {
  TObjectSets sets;
  for (int32_t i = 0; i < query.GetMemberCount(); ++i) CollectMemberObjects(query.GetMember(i), sets);
  return sets;
}

}  // namespace

// Comparing sets ignores order and repetition: two measures on "Orders" match one on "orders", as
// both give {orders}. Members without a bound object add only what their operands read.
bool TMDProcessor::IsCompatible(TMDQueryDef& other) {
  if (SeparateObjects == other.SeparateObjects) return true;
  const TObjectSets mine = CollectObjects(*this);
  const TObjectSets theirs = CollectObjects(other);
  return mine.facts == theirs.facts && mine.conditioned == theirs.conditioned;
}

// With prefix "x_", NamePrefix "a_", an empty Name and DefaultName "q", the result is "x_a_q".
// When all three name parts are empty, depth 0 gives "MAIN" without the prefix and deeper levels
// give an empty string.
std::string TMDProcessor::GetQueryName(const std::string& prefix) const {
  if (Unnamed != 0) return {};
  const std::string& name = Name.empty() ? DefaultName : Name;
  if (!(NamePrefix + name).empty()) return prefix + NamePrefix + name;
  return LevelDepth != 0 ? std::string() : std::string("MAIN");
}

void TMDProcessor::ResetMembers() {
  TMDQueryDef::ResetMembers();
  SubProcessors.clear();
  BaseObjects.Clear();
  QueryObjects.Clear();
  // The branch and the pre-level belong to this processor alone, so they go with the run.
  ParentLevel = nullptr;
  NextUnionBranch.reset();
  PreLevel.reset();
}

void TMDProcessor::SetConditionText(const std::string& text) {
  Conditions.Clear();
  ParseConditionText(Conditions, text, "");
}

std::string TMDProcessor::GetMemberSQLName(const std::string& expression) const {
  TMDQueryMember* member = FindMemberByExpression(expression);
  if (member == nullptr) throw Exception("Member " + expression + " not found");
  return member->Name;
}

TMDOAttribute& TMDProcessor::FindAttribute(const std::string& name) const {
  // The check must come first, because the next line dereferences the universe.
  CheckUniverse();
  return *Universe()->FindAttribute(name, true);
}

void TMDProcessor::CheckUniverse() const {
  if (Universe() == nullptr)
    throw Exception(Ansi("Não foi associado um universo à query multidimensional"));
}

}  // namespace qel
