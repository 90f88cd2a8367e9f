/*
 * Answers a metadata question as a recordset. The key is turned back into a path, the object type
 * picks the function that builds the rows, and the universe named by the first path element is
 * borrowed from a process-wide cache for the length of that call. The documents are read only when
 * an answer first needs them. The ids put into rows come from a table of paths, so an id received
 * in one answer selects the subject of a later question. That table and the cache are shared
 * between threads, each behind its own mutex.
 */
#include "datapool/metadata_query.h"

#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

#include "datapool/data_pool.h"
#include "datapool/direct_universe.h"
#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "multidim/model/attribute.h"
#include "multidim/model/level.h"
#include "multidim/model/mdo.h"
#include "multidim/model/outrigger.h"
#include "multidim/model/relation.h"
#include "multidim/model/universe.h"
#include "multidim/storage/meta_generation.h"
#include "multidim/storage/meta_storage_direct.h"
#include "recordset/recordset.h"
#include "recordset/symbol_defs.h"

namespace qel {
namespace {

// ---- the path numbers ----------------------------------------------------------------

struct TNameMaps {
  // Guards both containers, which must grow together: a number in one is a position in the other.
  std::mutex lock;
  std::unordered_map<std::string, int32_t> numbers;  // key text: each element + "\"
  // The position of a path is its number, so entries are only appended; removing or reordering one
  // would change the meaning of ids already handed out.
  std::vector<std::vector<std::string>> paths;
};

// The static is built on first use, which C++ makes thread-safe, and then serves the whole
// process.
TNameMaps& NameMaps() {
  static TNameMaps maps;
  return maps;
}

// The path {"Sales", "Year"} becomes "Sales\Year\". Ending each element with a separator keeps
// {"ab", "c"} apart from {"a", "bc"}.
std::string KeyText(const std::vector<std::string>& path) {
  std::string key;
  for (const std::string& element : path) key += element + "\\";
  return key;
}

// ---- the universes, one cache of loaded ones per data source name ----------------------

class TDirectUniverseCache {
 public:
  // A kept universe whose documents changed since it was read (meta_generation.h) is
  // dropped here, and the question reads them again.
  std::unique_ptr<TqelMDUniverseDirect> Acquire(const std::string& name) {
    std::string folder;
    {
      std::lock_guard<std::mutex> guard(lock_);
      folder = folder_;
    }
    // An empty folder stays empty, because emptiness selects the default folder further down.
    if (!folder.empty() && folder.back() != '/') folder += '/';
    // Determined between the two locked blocks, so other threads can use the cache during this
    // call.
    const int64_t generation = MetaDocumentsGeneration(folder.empty() ? MetaFolderPath() : folder);
    // Declared outside the locked block, so outdated universes are destroyed after the mutex is
    // released, also on the early return.
    std::vector<std::unique_ptr<TqelMDUniverseDirect>> stale;
    {
      std::lock_guard<std::mutex> guard(lock_);
      generation_ = generation;
      auto& free = free_[AnsiUpperCase(name)];
      // Searches from the back and stops at the first match. With kept generations 4, 5, 4 and a
      // current generation of 5, the last 4 is discarded, the 5 is returned and the first 4 waits
      // for a later call.
      while (!free.empty()) {
        std::unique_ptr<TqelMDUniverseDirect> universe = std::move(free.back());
        free.pop_back();
        if (universe->DocumentsGeneration == generation) return universe;
        stale.push_back(std::move(universe));
      }
    }
    // Nothing usable was kept, so a new universe is made; its documents are read later, by
    // TLentUniverse::Loaded. Simultaneous questions about one name therefore each get their own
    // universe.
    auto universe = folder.empty() ? std::make_unique<TqelMDUniverseDirect>()
                                   : std::make_unique<TqelMDUniverseDirect>(TMDOMetaStorageDirect::CreateOn(folder));
    // The number was taken before any document is read. If the documents change during the load,
    // the universe carries the older number and is not reused under the newer one.
    universe->DocumentsGeneration = generation;
    return universe;
  }
  // One whose load failed (the universe or one of its objects) is not kept: the next
  // question reads the documents again and meets the failure again until they are mended.
  void Release(const std::string& name, std::unique_ptr<TqelMDUniverseDirect> universe) {
    if (!universe) return;
    // Cleared before anything else, because the lease on the connection ends right after this call
    // and a kept universe must not hold on to it.
    universe->Connection = nullptr;
    if (universe->LoadFailed()) return;
    std::lock_guard<std::mutex> guard(lock_);
    // Another question may have seen a newer generation in the meantime: a universe lent at 5 is
    // destroyed rather than kept once generation_ is 6.
    if (universe->DocumentsGeneration != generation_) return;
    free_[AnsiUpperCase(name)].push_back(std::move(universe));
  }
  void SetFolder(const std::string& folder) {
    std::lock_guard<std::mutex> guard(lock_);
    folder_ = folder;
    // Idle universes were read under the previous setting, so they are discarded together with it.
    free_.clear();
  }

 private:
  std::mutex lock_;
  std::string folder_;
  int64_t generation_ = 0;  // of the documents, at the last Acquire
  // Idle universes only; one on loan is not in here. The key is the upper-cased name, so "Sales"
  // and "SALES" share a list.
  std::map<std::string, std::vector<std::unique_ptr<TqelMDUniverseDirect>>> free_;
};

TDirectUniverseCache& UniverseCache() {
  static TDirectUniverseCache cache;
  return cache;
}

// A data source name is a plain file name inside the universe folder.
void CheckPlainName(const std::string& name) {
  // Refuses "", "a/b", "a\b" and any name containing "..", even "a..b", since the name becomes
  // part of a file name in Loaded.
  if (name.empty() || name.find_first_of("/\\") != std::string::npos ||
      name.find("..") != std::string::npos)
    throw Exception("Invalid universe name: " + name);
}

// A universe of the cache with the context's connection, for one question.
class TLentUniverse {
 public:
  // Members are initialised in the order of their declaration, so the lease exists before a
  // universe is taken from the cache.
  TLentUniverse(TqelCustomDataPool& pool, const std::string& name)
      : name_(name), lease_(pool, name), universe_(UniverseCache().Acquire(name)) {
    universe_->Connection = ComPtr<IqelConnection>(&lease_.Connection());
  }
  // Runs before the members are destroyed, so the lease is still in force while the universe gives
  // up its connection. It also runs when a question ends by an exception.
  ~TLentUniverse() { UniverseCache().Release(name_, std::move(universe_)); }
  TLentUniverse(const TLentUniverse&) = delete;
  TLentUniverse& operator=(const TLentUniverse&) = delete;

  // Having no objects is the sign of a universe not read yet; one that came filled from the cache
  // is used without reading its file again.
  TMDUniverse& Loaded() {
    if (universe_->GetObjects().Count() == 0) universe_->LoadFromFile(name_ + ".mdu");
    return *universe_;
  }

 private:
  std::string name_;
  TqelConnectionLease lease_;
  std::unique_ptr<TqelMDUniverseDirect> universe_;
};

// ---- the answers ----------------------------------------------------------------------

struct TColumn {
  const char* name;
  // Handed to SetFormat; the helpers below use A for text, N for numbers and B for flags.
  char letter;
  uint16_t size;
};

constexpr uint16_t kTextSize = 250;
constexpr TColumn Text(const char* name) { return {name, 'A', kTextSize}; }
constexpr TColumn Integer(const char* name) { return {name, 'N', 8}; }
constexpr TColumn Byte(const char* name) { return {name, 'N', 3}; }
constexpr TColumn Flag(const char* name) { return {name, 'B', 1}; }

// The order of the columns fixes the field indexes that AddRow stores into.
std::unique_ptr<TqelRecordset> NewAnswer(const std::vector<TColumn>& columns) {
  auto definitions = std::make_unique<TQELSymbolDefs>();
  for (const TColumn& column : columns) {
    TQELSymbolDef& definition = definitions->AddSymbol(column.name);
    definition.SetFormat(column.letter);
    definition.SetSize(column.size);
    definition.SetDecimals(0);
  }
  auto answer = std::make_unique<TqelRecordset>(TStructureKind::kResultFields);
  answer->SetFieldDefs(std::move(definitions));
  return answer;
}

// Values are matched to columns by position alone, so each list must follow the column order given
// to NewAnswer and must not be longer than it.
void AddRow(TqelRecordset& answer, const std::vector<Variant>& values) {
  answer.Append();
  for (size_t i = 0; i < values.size(); ++i) answer.StoreFieldValue(static_cast<int32_t>(i), values[i]);
  answer.Post();
}

// What one question needs: the universe name asked with, the path of its key, and the
// universe (loaded on first use).
struct TQuestion {
  std::string universe_name;
  // Element 0 is the universe; element 1 is an object or a perspective, depending on the question.
  std::vector<std::string> path;
  std::function<TMDUniverse&()> universe;

  // The argument only completes the message: a path of just {"Sales"} asked for its "object"
  // raises "The key names no object".
  const std::string& Second(const char* what) const {
    if (path.size() < 2) throw Exception(std::string("The key names no ") + what);
    return path[1];
  }
  // The name is tried first and the alias only when no object has that name. The object is loaded
  // before it is returned, because the callers go on to list its members.
  TMDO& Object() {
    const std::string& name = Second("object");
    TMDOList& objects = universe().GetObjects();
    TMDO* mdo = objects.FindByName(name);
    if (mdo == nullptr) mdo = &objects.GetByAlias(name);
    mdo->EnsureLoaded();
    return *mdo;
  }
};

// Registers the path if it is new, so merely listing a row makes its id valid as a key.
Variant Id(std::vector<std::string> path) { return Variant(MetadataPathNumber(path)); }

// Echoes the name it was asked with and reads no document, so a row here does not prove that the
// universe exists. Its id is the key to start the other questions from.
std::unique_ptr<TqelRecordset> Universes(TQuestion& q) {
  auto answer = NewAnswer({Text("name"), Integer("id")});
  AddRow(*answer, {Variant(q.universe_name), Id({q.universe_name})});
  return answer;
}

// Reading path[0] relies on QueryUniverseMetadata having refused an empty path for this type.
std::unique_ptr<TqelRecordset> Perspectives(TQuestion& q) {
  auto answer = NewAnswer({Text("name"), Text("caption"), Integer("id")});
  TMDPerspectives& perspectives = q.universe().GetPerspectives();
  for (int32_t i = 0; i < perspectives.Count(); ++i) {
    const TMDPerspective& p = perspectives.GetItem(i);
    AddRow(*answer, {Variant(p.Name), Variant(p.Caption), Id({q.path[0], p.Name})});
  }
  return answer;
}

// Serves two object types, with the flag choosing between measures and dimensions. The rows carry
// no id, so they lead to no further question.
std::unique_ptr<TqelRecordset> PerspectiveNames(TQuestion& q, bool measures) {
  auto answer = NewAnswer({Text("name")});
  TMDPerspective& p = q.universe().GetPerspectives().GetByName(q.Second("perspective"));
  for (const std::string& name : measures ? p.GetMeasures() : p.GetDimensions()) AddRow(*answer, {Variant(name)});
  return answer;
}

// Lists the objects without calling EnsureLoaded on them; that happens in TQuestion::Object once
// one of them is asked about.
std::unique_ptr<TqelRecordset> Objects(TQuestion& q) {
  auto answer = NewAnswer({Text("name"), Text("caption"), Byte("objtype"), Integer("id")});
  TMDOList& objects = q.universe().GetObjects();
  for (int32_t i = 0; i < objects.Count(); ++i) {
    TMDO& mdo = objects.GetItem(i);
    AddRow(*answer, {Variant(mdo.Name()), Variant(mdo.GetCaption()), Variant(int32_t{mdo.GetKind()}),
                     Id({q.path[0], mdo.Name()})});
  }
  return answer;
}

// The attribute stands for its level's key where the key itself is not shown.
bool IsLevelKeyRepresentation(TMDOAttribute& attribute) {
  // The empty level name must be tested first, as the calls after it concern the attribute's
  // level. The key itself is excluded, so no attribute is flagged both as key and as its
  // representation.
  if (attribute.LevelName.empty() || attribute.IsLevelKey()) return false;
  const TMDOLevel& level = attribute.GetLevel();
  return attribute.FullName == level.DisplayAttribute || attribute.FullName == level.CodeAttribute;
}

std::unique_ptr<TqelRecordset> Attributes(TQuestion& q) {
  auto answer = NewAnswer({Text("FullName"), Text("Name"), Text("Caption"), Byte("DataType"),
                           Integer("DataSize"), Text("LevelName"), Text("Ordering"), Flag("IsLevelKey"),
                           Flag("IsLevelKeyRepr"), Flag("IsDegenerateKey")});
  TMDOAttributeList& attributes = q.Object().GetAttributes();
  for (int32_t i = 0; i < attributes.Count(); ++i) {
    TMDOAttribute& a = attributes.GetItem(i);
    // An attribute without a level is reported as no level key, and IsLevelKey is not called for
    // it.
    const bool level_key = !a.LevelName.empty() && a.IsLevelKey();
    AddRow(*answer, {Variant(a.FullName), Variant(a.Name), Variant(a.Caption),
                     Variant(int32_t{a.GetDataType()}), Variant(a.GetDataSize()), Variant(a.LevelName),
                     Variant(a.Ordering), Variant(level_key), Variant(IsLevelKeyRepresentation(a)),
                     Variant(a.IsDegenerate())});
  }
  return answer;
}

// The ids use the object's own name instead of q.path[1], which may be an alias, so both ways of
// asking give a level the same id.
std::unique_ptr<TqelRecordset> Levels(TQuestion& q) {
  auto answer = NewAnswer({Text("Name"), Text("Caption"), Text("DisplayAttribute"), Text("CodeAttribute"),
                           Text("Path"), Flag("HasVisible"), Flag("HasVisibleDim"), Flag("MainLevel"),
                           Integer("id")});
  TMDO& mdo = q.Object();
  TMDOLevelList& levels = mdo.GetLevels();
  for (int32_t i = 0; i < levels.Count(); ++i) {
    const TMDOLevel& l = levels.GetItem(i);
    AddRow(*answer, {Variant(l.Name), Variant(l.Caption), Variant(l.DisplayAttribute),
                     Variant(l.CodeAttribute), Variant(l.Path), Variant(l.HasVisible != 0),
                     Variant(l.HasVisibleDim != 0), Variant(l.IsMain()),
                     Id({q.path[0], mdo.Name(), l.Name})});
  }
  return answer;
}

std::unique_ptr<TqelRecordset> Relations(TQuestion& q) {
  auto answer = NewAnswer({Text("LeftMDO"), Text("LeftAttribute"), Text("RightMDO"),
                           Text("RightAttribute"), Text("Cardinality")});
  TMDORelationsList& relations = q.Object().GetRelations();
  for (int32_t i = 0; i < relations.Count(); ++i) {
    TMDORelation& r = relations.GetItem(i);
    AddRow(*answer, {Variant(r.Left().MDOKey), Variant(r.Left().AttributeName), Variant(r.Right().MDOKey),
                     Variant(r.Right().AttributeName), Variant(r.GetCardinality())});
  }
  return answer;
}

std::unique_ptr<TqelRecordset> Outriggers(TQuestion& q) {
  auto answer = NewAnswer({Text("Alias"), Text("Name"), Flag("IsCollection")});
  TOutriggerList& outriggers = q.Object().GetOutriggers();
  for (int32_t i = 0; i < outriggers.Count(); ++i) {
    TOutrigger& o = outriggers.GetItem(i);
    AddRow(*answer, {Variant(o.TargetAlias), Variant(o.Name), Variant(o.IsToMany())});
  }
  return answer;
}

using TAnswerMaker = std::unique_ptr<TqelRecordset> (*)(TQuestion&);

// The table's keys must be written in upper case, because the requested type is upper-cased before
// the lookup; an entry in mixed case would not be found.
TAnswerMaker MakerOf(const std::string& type) {
  static const std::map<std::string, TAnswerMaker> makers = {
      {"QELSYSTEM.MDMETA.UNIVERSE.UNIVERSE", &Universes},
      {"QELSYSTEM.MDMETA.UNIVERSE.PERSPECTIVE.PERSPECTIVE", &Perspectives},
      {"QELSYSTEM.MDMETA.UNIVERSE.PERSPECTIVE.ATTRIBUTE.ATTRIBUTE",
       [](TQuestion& q) { return PerspectiveNames(q, false); }},
      {"QELSYSTEM.MDMETA.UNIVERSE.PERSPECTIVE.MEASURE.MEASURE",
       [](TQuestion& q) { return PerspectiveNames(q, true); }},
      {"QELSYSTEM.MDMETA.UNIVERSE.OBJECT.OBJECT", &Objects},
      {"QELSYSTEM.MDMETA.UNIVERSE.OBJECT.ATTRIBUTE.ATTRIBUTE", &Attributes},
      {"QELSYSTEM.MDMETA.UNIVERSE.OBJECT.LEVEL.LEVEL", &Levels},
      {"QELSYSTEM.MDMETA.UNIVERSE.OBJECT.RELATION.RELATION", &Relations},
      {"QELSYSTEM.MDMETA.UNIVERSE.OBJECT.OUTRIGGER.OUTRIGGER", &Outriggers},
  };
  const auto found = makers.find(AnsiUpperCase(type));
  if (found == makers.end())
    throw Exception("Error reading metadata. Object type " + type + " does not exists");
  return found->second;
}

// An empty key gives an empty path, which only the universe question accepts.
std::vector<std::string> PathOfKey(const std::string& key) {
  if (key.empty()) return {};
  try {
    size_t used = 0;
    const int32_t number = std::stoi(key, &used);
    // std::stoi stops at the first character that is no digit: "12abc" gives 12 with 2 characters
    // used out of 5, and is refused here.
    if (used != key.size()) throw Exception("not a number");
    return MetadataPathOf(number);
  } catch (const std::exception&) {
    // Text that is no number, a number too large for int and a number without a path all end in
    // this one message.
    throw Exception("Invalid object key");
  }
}

}  // namespace

int32_t MetadataPathNumber(const std::vector<std::string>& path) {
  TNameMaps& maps = NameMaps();
  const std::string key = KeyText(path);
  // Held over both the search and the insertion, so two threads bringing the same new path get the
  // same number.
  std::lock_guard<std::mutex> guard(maps.lock);
  const auto found = maps.numbers.find(key);
  if (found != maps.numbers.end()) return found->second;
  // The size before the insertion is the new position: the first path gets 0, the next one 1.
  const auto number = static_cast<int32_t>(maps.paths.size());
  maps.paths.push_back(path);
  maps.numbers.emplace(key, number);
  return number;
}

// Returns a copy, because another thread may enlarge the table, and so move its entries, once the
// lock is gone.
std::vector<std::string> MetadataPathOf(int32_t number) {
  TNameMaps& maps = NameMaps();
  std::lock_guard<std::mutex> guard(maps.lock);
  if (number < 0 || static_cast<size_t>(number) >= maps.paths.size())
    throw Exception("No metadata path " + std::to_string(number));
  return maps.paths[static_cast<size_t>(number)];
}

std::unique_ptr<TqelRecordset> QueryUniverseMetadata(TqelCustomDataPool& pool,
                                                     const std::string& universe_name,
                                                     const std::string& object_type,
                                                     const std::string& key) {
  // The key is resolved before the type is looked up, so a question with both wrong reports the
  // key.
  TQuestion question{universe_name, PathOfKey(key), nullptr};
  const TAnswerMaker maker = MakerOf(object_type);
  if (maker != &Universes && question.path.empty())
    throw Exception("Error reading metadata. Object type " + object_type + " needs the key of its universe");
  std::unique_ptr<TLentUniverse> lent;
  if (!question.path.empty()) {
    // Checked before the name reaches the cache or a file name; path elements start out as text
    // supplied by a caller.
    CheckPlainName(question.path[0]);
    lent = std::make_unique<TLentUniverse>(pool, question.path[0]);
  }
  // Captures lent by reference, so it may be called only during maker(question). Without a path
  // lent is null, which is harmless because Universes does not call this function.
  question.universe = [&]() -> TMDUniverse& { return lent->Loaded(); };
  return maker(question);
}

void SetMetadataUniverseFolder(const std::string& folder) { UniverseCache().SetFolder(folder); }

}  // namespace qel
