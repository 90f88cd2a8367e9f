/*
 * Keeps an ordered set of definitions and their groups, finds definitions by name or alias, and
 * moves whole sets through streams and copies. The set owns both lists; a definition holds a plain
 * pointer to its group, so groups go away after those pointers are cleared or when no definition
 * uses them. Names are compared in turn in small sets and through a hash of upper-case names in
 * larger ones, with positions as the stored values. Adding, deleting, copying and loading must
 * therefore leave hashes and running data offsets in step with the order of the definitions.
 */
#include "recordset/symbol_defs.h"

#include <algorithm>
#include <atomic>

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"
#include "platform/debug_output.h"
#include "recordset/interface_error.h"
#include "recordset/symbol_def_reader.h"
#include "recordset/symbol_def_writer.h"
#include "recordset/symbol_defs_source.h"
#include "foundation/ansi_case.h"

namespace qel {

namespace {

// The reader checks that the stream still holds data before every this many entries.
constexpr int32_t kEndCheckEvery = 50;

// Atomic, so one thread may set the pointer while another reads it; this covers the pointer, not
// the lifetime of the object behind it.
std::atomic<TSymbolDefsSource*> defs_source{nullptr};

// The hash stores pointers, so a position is packed into one. Position 0 becomes a null pointer,
// which is why presence is judged by what Find answers and not by the value.
void* IndexValue(int32_t index) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(index));
}
int32_t IndexOfValue(void* value) {
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(value));
}

// Keys are stored in upper case, so the name is raised here and callers may pass it in any case. A
// missing name gives -1.
int32_t Find(const THashList& hash, std::string_view name) {
  void* value = nullptr;
  return hash.Find(AnsiUpperCase(name), value) ? IndexOfValue(value) : -1;
}

[[noreturn]] void ListIndexError(int32_t index) {
  throw Exception("List index out of bounds (" + std::to_string(index) + ")");
}

// Sets of up to this many definitions find a name by looking at each in turn: cheaper than
// building a hash for the few fields of a call, and with nothing built a lookup only reads
// (a set may be read from several threads). Larger sets build their hash once they are
// whole.
constexpr int32_t kNamesSearchedInOrder = 16;

// What building the hash reports of a set, for a set that builds none.
void ReportDuplicateNames(const TQELCustomSymbolDefs& defs) {
  // Compares each name with those before it and stops at the first match, so a repeated definition
  // is reported once: A, a, A gives two reports, at positions 1 and 2, as NameHash would. Its
  // callers use it for sets of at most 16, or 120 comparisons.
  for (int32_t i = 1; i < defs.GetCount(); ++i) {
    const std::string& name = defs.GetItem(i).Name();
    for (int32_t j = 0; j < i; ++j) {
      if (AnsiSameText(defs.GetItem(j).Name(), name)) {
        platform::OutputDebugText("Detected duplicated item " + name + " in " + defs.GetFullName());
        break;
      }
    }
  }
}

// Holds back offset and hash upkeep while a set changes many definitions at once.
class BulkChange {
 public:
  // A counter and not a flag, so that bulk changes can nest. The destructor lowers it on an
  // exception too; otherwise DropHashes and RecomputeOffsets would stay switched off for the set.
  explicit BulkChange(int32_t& depth) : depth_(depth) { ++depth_; }
  ~BulkChange() { --depth_; }
  BulkChange(const BulkChange&) = delete;
  BulkChange& operator=(const BulkChange&) = delete;

 private:
  int32_t& depth_;
};

}  // namespace

TSymbolDefsSource* GetSymbolDefsSource() {
  return defs_source.load();
}

void SetSymbolDefsSource(TSymbolDefsSource* source) {
  defs_source.store(source);
}

TQELCustomSymbolDefs::TQELCustomSymbolDefs() = default;

TQELCustomSymbolDefs::TQELCustomSymbolDefs(uint8_t kind) : kind_(kind), own_definitions_(false) {}

TQELCustomSymbolDefs::~TQELCustomSymbolDefs() = default;

// With library LIB, "Obj.Method" becomes "LIB.Obj.Method", while a name with no dot or with two is
// stored as given. The library name has to be set first.
void TQELCustomSymbolDefs::SetFullName(std::string_view name) {
  const bool object_method = std::count(name.begin(), name.end(), '.') == 1;
  full_name_ = object_method && !library_name_.empty() ? library_name_ + "." + std::string(name)
                                                       : std::string(name);
}

// The reference stays good while the set grows, because the list moves pointers and not the
// definitions themselves; it ends when the definition is deleted or the set cleared.
TQELSymbolDef& TQELCustomSymbolDefs::GetItem(int32_t index) const {
  if (index < 0 || index >= GetCount()) ListIndexError(index);
  return *symbols_[static_cast<std::size_t>(index)];
}

TQELGroupDef& TQELCustomSymbolDefs::GetGroup(int32_t index) const {
  if (index < 0 || index >= GetGroupCount()) ListIndexError(index);
  return *groups_[static_cast<std::size_t>(index)];
}

// Built with a bucket per definition (at least 50); a name met again stays out of the hash,
// so that lookups find the first definition of a name.
const THashList& TQELCustomSymbolDefs::NameHash() const {
  // A const call may build the hash here and so write to the set. Assign and LoadFromStreamAt call
  // this for larger sets before they return, so that later name lookups find it ready.
  if (name_hash_) return *name_hash_;
  auto hash = std::make_unique<THashList>(GetCount());
  for (int32_t i = 0; i < GetCount(); ++i) {
    const std::string& name = symbols_[static_cast<std::size_t>(i)]->Name();
    const std::string key = AnsiUpperCase(name);
    if (hash->Contains(key)) {
      platform::OutputDebugText("Detected duplicated item " + name + " in " + GetFullName());
      continue;
    }
    hash->Add(key, IndexValue(i));
  }
  name_hash_ = std::move(hash);
  return *name_hash_;
}

int32_t TQELCustomSymbolDefs::IndexOf(std::string_view name) const {
  // A hash that already exists is used even when deletions have brought the set down to 16 or
  // fewer.
  if (!name_hash_ && GetCount() <= kNamesSearchedInOrder) {
    for (int32_t i = 0; i < GetCount(); ++i) {
      if (AnsiSameText(symbols_[static_cast<std::size_t>(i)]->Name(), name)) return i;
    }
    return -1;
  }
  return Find(NameHash(), name);
}



// There is no search in turn for aliases: the first call builds the hash whatever the size of the
// set, and so writes to it.
int32_t TQELCustomSymbolDefs::IndexOfAlias(std::string_view alias) const {
  if (!alias_hash_) {
    alias_hash_ = std::make_unique<THashList>(GetCount());
    alias_hash_->SetDuplicates(THashDuplicates::kKeep);
    for (int32_t i = 0; i < GetCount(); ++i) {
      alias_hash_->Add(AnsiUpperCase(symbols_[static_cast<std::size_t>(i)]->GetAlias()), IndexValue(i));
    }
  }
  return Find(*alias_hash_, alias);
}

TQELSymbolDef& TQELCustomSymbolDefs::SymbolByName(std::string_view name) const {
  const int32_t index = IndexOf(name);
  if (index < 0) {
    static const std::string& prefix = LastingAnsi("Símbolo ");
    static const std::string& suffix = LastingAnsi(" não encontrado");
    throw Exception(prefix + std::string(name) + suffix);
  }
  return *symbols_[static_cast<std::size_t>(index)];
}

// During a bulk change nothing is dropped, so the method that opened it must settle the hashes
// itself.
void TQELCustomSymbolDefs::DropHashes() {
  if (bulk_depth_ > 0) return;
  name_hash_.reset();
  alias_hash_.reset();
}

// Each offset is the sum of the sizes before it: sizes 4, 8 and 2 give offsets 0, 4 and 12.
void TQELCustomSymbolDefs::RecomputeOffsets() {
  if (bulk_depth_ > 0) return;
  int32_t offset = 0;
  for (const auto& def : symbols_) {
    def->data_offset_ = offset;
    offset += def->GetDataSize();
  }
}

TQELSymbolDef& TQELCustomSymbolDefs::AddSymbol(std::string_view name) {
  const int32_t index = GetCount();
  {
    // Upkeep that naming the definition might ask for is held back here; the offset and the hashes
    // are brought up to date below, for this one definition.
    const BulkChange bulk(bulk_depth_);
    symbols_.push_back(std::make_unique<TQELSymbolDef>(this, kind_));
    symbols_.back()->SetName(name);
  }
  TQELSymbolDef& def = *symbols_.back();
  // The earlier offsets are unchanged by an addition at the end, so the last one is enough: after
  // offset 12 and size 2 the new definition starts at 14.
  def.data_offset_ =
      index == 0 ? 0 : symbols_[index - 1]->data_offset_ + symbols_[index - 1]->GetDataSize();
  alias_hash_.reset();
  if (name_hash_) {
    // A duplicate is reported but stays in the set; leaving it out of the hash keeps the first
    // definition as the one found. With no hash and 16 or more definitions already present, the
    // report waits until NameHash builds one.
    if (name_hash_->Contains(AnsiUpperCase(name))) {
      platform::OutputDebugText("Detected duplicated item " + def.Name() + " in " + GetFullName());
    } else {
      name_hash_->Add(AnsiUpperCase(name), IndexValue(index));
    }
  } else if (index < kNamesSearchedInOrder && IndexOf(def.Name()) != index) {
    // A set that looks names up in turn tells of a duplicate as its hash would have.
    platform::OutputDebugText("Detected duplicated item " + def.Name() + " in " + GetFullName());
  }
  own_definitions_ = true;
  return def;
}

void TQELCustomSymbolDefs::DeleteSymbol(std::string_view name_asked) {
  const std::string name(name_asked);  // the text may belong to the definition that goes
  const int32_t index = SymbolByName(name).GetIndex();
  const bool last = index == GetCount() - 1;
  symbols_.erase(symbols_.begin() + index);
  // Deleting the last definition moves no other, so its key alone is removed. Deleting position 2
  // of 5 turns 3 and 4 into 2 and 3, and the stored positions would be wrong, so the hashes go.
  if (last && name_hash_ && Find(*name_hash_, name) == index) {
    name_hash_->Remove(AnsiUpperCase(name));
    alias_hash_.reset();
  } else {
    DropHashes();
  }
  RecomputeOffsets();
}

// Drops the hashes directly, not through DropHashes, so that they go even during a bulk change;
// their positions would point past the end of the emptied list.
void TQELCustomSymbolDefs::ClearSymbols() {
  symbols_.clear();
  name_hash_.reset();
  alias_hash_.reset();
}

void TQELCustomSymbolDefs::ClearGroups() {
  // The pointers are cleared before their targets are freed. The group names stay in the
  // definitions, so ResolveGroups can join them to groups again.
  for (const auto& def : symbols_) def->group_ = nullptr;
  groups_.clear();
}

void TQELCustomSymbolDefs::Clear() {
  ClearSymbols();
  ClearGroups();
  own_definitions_ = true;
}

void TQELCustomSymbolDefs::Assign(const TQELCustomSymbolDefs& source) {
  // Without this, a set assigned to itself would clear its own contents before copying them.
  if (&source == this) return;
  library_name_ = source.GetLibraryName();
  full_name_ = source.GetFullName();
  version_ = source.GetVersion();
  type_ = source.GetType();
  caption_ = source.GetCaption();
  // Settled before the definitions are made, since each is constructed with the set's kind.
  if (kind_ == kFreeKind) kind_ = source.GetKind();
  ClearSymbols();
  ClearGroups();
  {
    const BulkChange bulk(bulk_depth_);
    for (const auto& group : source.groups_) {
      groups_.push_back(std::make_unique<TQELGroupDef>(*group));
      groups_.back()->SetOwned(true);
    }
    symbols_.reserve(source.symbols_.size());
    for (const auto& def : source.symbols_) {
      symbols_.push_back(std::make_unique<TQELSymbolDef>(this, kind_));
      symbols_.back()->Assign(*def, true);
      symbols_.back()->copy_ = true;
    }
  }
  // Must follow the end of the bulk block, as RecomputeOffsets does nothing while the depth is
  // above zero.
  RecomputeOffsets();
  if (GetCount() > kNamesSearchedInOrder) {
    NameHash();
  } else {
    ReportDuplicateNames(*this);
  }
  own_definitions_ = source.own_definitions_;
}

TQELGroupDef& TQELCustomSymbolDefs::NewGroup(uint8_t kind) {
  groups_.push_back(std::make_unique<TQELGroupDef>());
  TQELGroupDef& group = *groups_.back();
  group.SetOwned(true);
  group.SetKind(kind);
  return group;
}

// Kind is not looked at: if a field group and a parameter group share a name, the one earlier in
// the list is answered. GroupFor tells them apart.
TQELGroupDef* TQELCustomSymbolDefs::FindGroup(std::string_view name) const {
  for (const auto& group : groups_) {
    if (AnsiSameText(group->Name(), name)) return group.get();
  }
  return nullptr;
}

// Groups of fields (kind 0) and of parameters (any other kind) are told apart.
TQELGroupDef* TQELCustomSymbolDefs::GroupFor(std::string_view name, uint8_t kind) {
  for (const auto& group : groups_) {
    if ((group->Kind() == 0) == (kind == 0) && AnsiSameText(group->Name(), name))
      return group.get();
  }
  TQELGroupDef& group = NewGroup(kind);
  group.SetName(name);
  return &group;
}

// Goes by the stored names and replaces whatever pointer was there; an empty name leaves the
// definition without a group. Groups that lose their last definition remain until PruneGroups.
void TQELCustomSymbolDefs::ResolveGroups() {
  for (const auto& def : symbols_) {
    def->group_ = def->group_name_.empty() ? nullptr : GroupFor(def->group_name_, def->group_kind_);
  }
}

// A group stays when a definition points to it or names it. The pointer test keeps definitions
// from being left with a freed group; the name test covers those not yet joined by ResolveGroups.
void TQELCustomSymbolDefs::PruneGroups() {
  std::erase_if(groups_, [this](const std::unique_ptr<TQELGroupDef>& group) {
    return std::none_of(symbols_.begin(), symbols_.end(), [&group](const auto& def) {
      return def->group_ == group.get() ||
             (!def->group_name_.empty() && AnsiSameText(def->group_name_, group->Name()));
    });
  });
}

bool TQELCustomSymbolDefs::LoadFromStream(TStream& stream, bool force, bool with_groups,
                                          int32_t level) {
  return LoadFromStreamAt(stream, force, with_groups, level, 0);
}

bool TQELCustomSymbolDefs::LoadFromStreamAt(TStream& stream, bool force, bool with_groups,
                                            int32_t level, int32_t depth) {
  // The reader begins with a default layout because the real one depends on the format version and
  // mode, known once the header is read.
  TSymbolDefReader reader(stream, TSymbolDefLayout{}, depth);
  const TSymbolDefHeader header = reader.ReadHeader();
  // The full name plays no part in the comparison. On false, the stream stands just after the
  // header with the entries unread.
  if (!force && GetCount() > 0 && header.library_name == GetLibraryName() &&
      header.version == GetVersion() && header.kind == GetKind()) {
    return false;
  }
  library_name_ = header.library_name;
  SetFullName(header.full_name);
  version_ = header.version;
  format_version_ = header.format_version;
  kind_ = header.kind;
  reader.SetLayout(TSymbolDefLayout{header.format_version, header.mode, level, false});
  // The form has no mark telling whether groups were written, so with_groups must match the
  // writing; otherwise the group count would be taken for the definition count.
  if (with_groups) {
    // The old definitions still exist here, and ClearGroups resets their pointers before the
    // groups are freed.
    ClearGroups();
    const int32_t count = reader.ReadCount();
    for (int32_t i = 0; i < count; ++i) {
      groups_.push_back(std::make_unique<TQELGroupDef>());
      reader.ReadGroup(*groups_.back());
    }
  }
  ClearSymbols();
  const int32_t count = reader.ReadCount();
  // The count is the stream's word: room is made for a usual set at most.
  if (count > 0) symbols_.reserve(static_cast<std::size_t>(std::min(count, 256)));
  const BulkChange bulk(bulk_depth_);
  int32_t offset = 0;
  for (int32_t i = 0; i < count; ++i) {
    // Checked at entries 0, 50, 100 and so on, so a count far beyond the data ends early.
    // Definitions read before an exception stay in the set.
    if (i % kEndCheckEvery == 0 && reader.AtEnd())
      throw Exception(TSymbolDefReader::kInvalidStream);
    auto def = std::make_unique<TQELSymbolDef>(this, kind_);
    const int32_t group_index = reader.ReadDefinition(*def, library_name_);
    // An index outside the groups just read makes no link. The name is copied along with the
    // pointer because ResolveGroups works from names.
    if (with_groups && group_index >= 0 && group_index < GetGroupCount()) {
      def->group_ = groups_[static_cast<std::size_t>(group_index)].get();
      def->group_name_ = def->group_->Name();
    }
    def->data_offset_ = offset;
    offset += def->GetDataSize();
    symbols_.push_back(std::move(def));
  }
  if (GetCount() > kNamesSearchedInOrder) {
    NameHash();
  } else {
    ReportDuplicateNames(*this);
  }
  return true;
}

void TQELCustomSymbolDefs::SaveToStream(TStream& stream, uint8_t mode, bool with_groups,
                                        int32_t level) const {
  // The whole form is built before the stream is touched, so an exception while building it writes
  // nothing.
  TSymbolDefWriter writer(mode, level);
  writer.WriteSet(*this, with_groups);
  stream.WriteBuffer(writer.Form().data(), static_cast<int64_t>(writer.Form().size()));
}

std::unique_ptr<TQELSymbolDefs> TQELSymbolDefs::CreateForInterface(std::string_view qualified_name,
                                                                   bool apply_extensions,
                                                                   uint8_t kind) {
  // Made with the asked kind, not as a free set, so an Assign into it keeps that kind. If the
  // source raises, the set is freed with the pointer.
  auto defs = std::make_unique<TQELSymbolDefs>(kind);
  TSymbolDefsSource* source = GetSymbolDefsSource();
  if (!source) {
    static const std::string& missing = LastingAnsi("Interface não encontrada:");
    throw TQELInterfaceError(missing + std::string(qualified_name));
  }
  source->CopyInterfaceDefs(qualified_name, apply_extensions, kind, *defs);
  return defs;
}

}  // namespace qel
