// Reading, writing and merging dictionary files.
#include "schema/metadata_persister.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <unordered_map>

#include "foundation/ansi_case.h"
#include "foundation/os_error.h"
#include "recordset/variant_convert.h"
#include "schema/dictionary_structures.h"
#include "schema/folder_files.h"

namespace qel {
namespace {

// Loads a dictionary file into five recordsets, folds its companion files in and writes the result
// back. Loading recurses: LoadWithCompanions reads one file, then loads each companion into a
// temporary persister that has taken in its own companions first, and Merge brings that one in by
// name. A single set of canonical paths travels through the recursion, so a file already loaded is
// not merged again. MergeRecordsets does the row work and is reached again through MergeNested for
// lists held inside a field. ReadFromStream and WriteToStream must walk the recordsets in the same
// order, because the stream has nothing else to tell them apart.
constexpr uint8_t kWithDefinitions =
    recordset_flags::kDefinitions | recordset_flags::kFullDefinitions;

// The companion patterns after the file's base name, in the order they merge.
constexpr const char* kCompanionPatterns[] = {"*.dbd.ext", "!*.dbd", "_*.dbd"};

// A missing key field and a null key both give empty text. MergeRecordsets leaves empty keys out
// of its index, so a source row without a key is appended, whatever the target holds.
std::string KeyText(TqelRecordset& recordset, int32_t field) {
  if (field < 0 || recordset.IsFieldNull(field)) return {};
  return VarToText(recordset.GetFieldValue(field));
}

// The source field's value into the target field of the current (new or indexed) row.
void CopyValue(TqelRecordset& target, int32_t t, TqelRecordset& source, int32_t s) {
  const TFieldInfo& to = target.GetFieldInfo(t);
  const TFieldInfo& from = source.GetFieldInfo(s);
  // Raw field data is moved only when type letter, size and decimals all agree. A text field of
  // size 30 going into one of size 50 takes the other branch, as a value through WriteField.
  if (to.letter == from.letter && to.size == from.size && to.decimals == from.decimals) {
    target.SetFieldData(t, source.GetFieldData(s));
  } else {
    target.WriteField(t, source.GetFieldValue(s));
  }
}

// Both rows' nested recordsets merged by "NAME" into the target's field; a nested list
// without a "name" field keeps the target's value.
void MergeNested(TqelRecordset& target, int32_t t, TqelRecordset& source, int32_t s,
                 bool keep_existing) {
  std::unique_ptr<TqelRecordset> mine = OpenNestedRecordset(target, t);
  // Without a name there is nothing to match rows by, so the source's list is ignored.
  if (mine->GetFieldIndex("name") < 0) return;
  std::unique_ptr<TqelRecordset> theirs = OpenNestedRecordset(source, s);
  MergeRecordsets(*mine, *theirs, "NAME", keep_existing);
  // The merge worked on the opened recordset; this write puts the result into the target's row.
  target.WriteFieldRecordset(t, *mine);
}

// Walks the target's fields, so a source field unknown to the target is dropped. A nested list is
// copied whole here, since a new row has nothing to merge it with.
void AppendFromSource(TqelRecordset& target, TqelRecordset& source) {
  target.Append();
  for (int32_t t = 0; t < target.GetFieldCount(); ++t) {
    const int32_t s = source.GetFieldIndex(target.GetFieldInfo(t).name);
    if (s < 0 || source.IsFieldNull(s)) continue;
    CopyValue(target, t, source, s);
  }
  target.Post();
}

// A null in the source never clears a target value. MergeRecordsets calls this only when
// keep_existing is false, so nested rows with a known name take the source's values too.
void UpdateFromSource(TqelRecordset& target, int32_t row, TqelRecordset& source,
                      bool keep_existing) {
  target.SetRecNo(row);
  for (int32_t t = 0; t < target.GetFieldCount(); ++t) {
    const int32_t s = source.GetFieldIndex(target.GetFieldInfo(t).name);
    if (s < 0 || source.IsFieldNull(s)) continue;
    if (target.GetFieldInfo(t).letter == 'R' && source.GetFieldInfo(s).letter == 'R') {
      MergeNested(target, t, source, s, keep_existing);
    } else {
      CopyValue(target, t, source, s);
    }
  }
  target.UpdateRow();
}

// Only the last extension goes: "base.dbd" gives "base", but "base1.dbd.ext" gives "base1.dbd",
// whose own companions must then start with "base1.dbd".
std::string BaseNameOf(const std::string& file_name) {
  return std::filesystem::path(file_name).stem().string();
}

// A bare file name has no parent path, so its companions are sought in the current folder.
std::string FolderOf(const std::string& file_name) {
  const std::string folder = std::filesystem::path(file_name).parent_path().string();
  return folder.empty() ? "./" : FolderWithSlash(folder);
}

// Different spellings of one existing file, such as "a.dbd" and "./a.dbd", become the same entry
// in the loaded set. If the path cannot be resolved, the name counts as given.
std::string CanonicalName(const std::string& file_name) {
  std::error_code error;
  const auto canonical = std::filesystem::weakly_canonical(file_name, error);
  return error ? file_name : canonical.string();
}

}  // namespace

// The index is built once, before any source row is taken. With target rows A and B and source
// rows b and C, b updates B (or is skipped under keep_existing) and C is appended. Appended rows
// do not enter the index, so a new key that the source repeats is appended each time.
void MergeRecordsets(TqelRecordset& target, TqelRecordset& source, std::string_view key,
                     bool keep_existing) {
  target.SetLoadBlobs(true);
  source.SetLoadBlobs(true);
  const int32_t target_key = target.GetFieldIndex(key);
  const int32_t source_key = source.GetFieldIndex(key);
  std::unordered_map<std::string, int32_t> index;
  for (target.First(); !target.GetEof(); target.Next()) {
    const std::string name = KeyText(target, target_key);
    if (!name.empty()) index.emplace(AnsiUpperCase(name), target.GetRecNo());
  }
  const int32_t count = source.GetRecordCount();
  for (int32_t row = 0; row < count; ++row) {
    source.SetRecNo(row);
    const auto found = index.find(AnsiUpperCase(KeyText(source, source_key)));
    if (found == index.end()) {
      AppendFromSource(target, source);
    } else if (!keep_existing) {
      UpdateFromSource(target, found->second, source, keep_existing);
    }
  }
}

// The built-in structures give each recordset its fields even when a file ends before reaching it.
TMetadataPersister::TMetadataPersister()
    : objects(NewDictionaryRecordset(kDicObjects)),
      views(NewDictionaryRecordset(kDicViews)),
      storedprocs(NewDictionaryRecordset(kDicStoredProcs)),
      relations(NewDictionaryRecordset(kDicRelations)),
      checks(NewDictionaryRecordset(kDicChecks)) {}

void TMetadataPersister::ReadFromStream(TStream& stream) {
  for (TqelRecordset* member :
       {objects.get(), views.get(), storedprocs.get(), relations.get(), checks.get()}) {
    if (stream.Position() >= stream.Size()) continue;
    // The file's definitions replace the built-in ones: rows read as the file wrote them.
    member->ClearData();
    member->LoadFromStream(stream, true);
    member->SetLoadBlobs(true);
  }
}

void TMetadataPersister::WriteToStream(TStream& stream) {
  for (TqelRecordset* member :
       {objects.get(), views.get(), storedprocs.get(), relations.get(), checks.get()}) {
    member->SaveToStream(stream, kWithDefinitions);
  }
}

void TMetadataPersister::LoadFromFile(const std::string& file_name, bool keep_existing) {
  std::set<std::string> loaded;
  LoadWithCompanions(file_name, keep_existing, loaded);
}

void TMetadataPersister::LoadWithCompanions(const std::string& file_name, bool keep_existing,
                                            std::set<std::string>& loaded) {
  // Noted before anything is read, so no companion further down can bring this file in again.
  loaded.insert(CanonicalName(file_name));
  {
    TFileStream file(file_name, TFileStream::Mode::kOpenRead);
    ReadFromStream(file);
  }
  const std::string folder = FolderOf(file_name);
  const std::string base = BaseNameOf(file_name);
  for (const char* pattern : kCompanionPatterns) {
    // With base_a.dbd and base_a_b.dbd beside base.dbd, base_a.dbd brings in base_a_b.dbd as its
    // own companion, and the later match of base_*.dbd skips it.
    for (const std::string& companion : MatchingFiles(folder, base + pattern)) {
      // A companion that an earlier one already brought in (its own companion) is not
      // merged a second time.
      if (loaded.contains(CanonicalName(companion))) continue;
      TMetadataFilePersister other;
      other.LoadWithCompanions(companion, keep_existing, loaded);
      // Order decides conflicts: with keep_existing the first file to define a name wins,
      // otherwise later files overwrite its non-null values.
      Merge(other, keep_existing);
    }
  }
}

void TMetadataPersister::SaveToFile(const std::string& file_name) {
  const std::string temporary = file_name + ".tmp";
  {
    TFileStream file(temporary, TFileStream::Mode::kCreate);
    WriteToStream(file);
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file. A failure up to this point leaves the old dictionary untouched.
    if (::fsync(file.Handle()) != 0) throw EOSError("Cannot write " + temporary, errno);
  }
  if (std::rename(temporary.c_str(), file_name.c_str()) != 0) {
    throw EOSError("Cannot write " + file_name, errno);
  }
}

// Relations take no part, so after a load they are those of the main file alone.
void TMetadataPersister::Merge(TMetadataPersister& other, bool keep_existing) {
  MergeRecordsets(*objects, *other.objects, "NAME", keep_existing);
  MergeRecordsets(*views, *other.views, "NAME", keep_existing);
  MergeRecordsets(*storedprocs, *other.storedprocs, "NAME", keep_existing);
  MergeRecordsets(*checks, *other.checks, "NAME", keep_existing);
}

}  // namespace qel
