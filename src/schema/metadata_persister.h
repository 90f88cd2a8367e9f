// A data source's dictionary in memory: the five recordsets of a ".dbd" file (tables,
// then procedures, views, relations and checks, as the file orders them), read from the
// file and merged with its companions. The data pool loads an alias's dictionary into a
// persister and hands it to the database patcher; the dictionary tool writes one back.
//
// A ".dbd" is the five recordsets' stream forms back to back, each with its definitions,
// without a header; a file may end after any of them, and the missing ones stay empty.
// Companions of "base.dbd" in its folder: "base*.dbd.ext", then "base!*.dbd", then
// "base_*.dbd", each group in name order, each loaded with its own companions first.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "foundation/byte_stream.h"
#include "recordset/recordset.h"

namespace qel {

class TMetadataPersister {
 public:
  TMetadataPersister();
  virtual ~TMetadataPersister() = default;
  TMetadataPersister(const TMetadataPersister&) = delete;
  TMetadataPersister& operator=(const TMetadataPersister&) = delete;

  // Reads the recordsets from the stream's position; one whose start lies at or past the
  // stream's end keeps its content.
  void ReadFromStream(TStream& stream);
  // Writes the five recordsets with their definitions, in file order.
  void WriteToStream(TStream& stream);
  // Loads the file, then merges its companions (keep_existing: rows of tables already
  // here stay as they are). Raises EFOpenError for a file that cannot be opened.
  void LoadFromFile(const std::string& file_name, bool keep_existing);
  // Writes the dictionary file (a new file, renamed over the old one once complete).
  void SaveToFile(const std::string& file_name);
  // Merges the other dictionary's objects, views, storedprocs and checks, by "NAME".
  void Merge(TMetadataPersister& other, bool keep_existing);

  std::unique_ptr<TqelRecordset> objects;
  std::unique_ptr<TqelRecordset> views;        // read by the patcher as its procedures
  std::unique_ptr<TqelRecordset> storedprocs;  // read by the patcher as its views
  std::unique_ptr<TqelRecordset> relations;
  std::unique_ptr<TqelRecordset> checks;

 private:
  void LoadWithCompanions(const std::string& file_name, bool keep_existing,
                          std::set<std::string>& loaded);
};

class TMetadataFilePersister : public TMetadataPersister {};

// Merges the rows of source into target by the key field (keys compare without case; a
// key the target repeats counts at its first row). A new key appends a row with the
// source's non-null values; a known key keeps its row when keep_existing, otherwise takes
// the source's non-null values, nested recordsets with a "name" field merged by name.
// Fields are matched by name.
void MergeRecordsets(TqelRecordset& target, TqelRecordset& source, std::string_view key,
                     bool keep_existing);

}  // namespace qel
