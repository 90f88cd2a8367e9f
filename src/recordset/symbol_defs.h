// An ordered set of symbol definitions with their groups: the structure of a contract's
// fields or parameters, and the field list of every recordset. The set looks definitions up
// by name without case, keeps their data offsets, and has a binary form (SaveToStream) that
// travels inside the recordset stream; interface library files hold the same entries.
//
// Stream form, little-endian:
//   mode           1 byte   0 full, 1 compact
//   library name   int32 length + bytes
//   full name      int32 length + bytes
//   version        uint16
//   format version uint16   37 when written here
//   kind           1 byte   0 fields, 1 parameters, 2 free
//   groups         int32 count + group entries     (only when written with groups)
//   definitions    int32 count + definition entries
// The entries are laid out in symbol_def_reader.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/byte_stream.h"
#include "foundation/hash_list.h"
#include "recordset/group_def.h"
#include "recordset/symbol_def.h"

namespace qel {

class TSymbolDefReader;

class TQELCustomSymbolDefs {
 public:
  static constexpr uint16_t kFormatVersion = 37;
  static constexpr uint8_t kFieldKind = 0;
  static constexpr uint8_t kParamKind = 1;
  static constexpr uint8_t kFreeKind = 2;

  // An empty free set of its own definitions.
  TQELCustomSymbolDefs();
  // CreateWithKind: an empty set of the kind, not marked as its own definitions.
  explicit TQELCustomSymbolDefs(uint8_t kind);
  virtual ~TQELCustomSymbolDefs();
  TQELCustomSymbolDefs(const TQELCustomSymbolDefs&) = delete;
  TQELCustomSymbolDefs& operator=(const TQELCustomSymbolDefs&) = delete;

  // "library.object.method".
  virtual std::string GetFullName() const { return full_name_; }
  virtual std::string GetLibraryName() const { return library_name_; }
  virtual uint16_t GetVersion() const { return version_; }
  virtual uint8_t GetType() const { return type_; }
  virtual std::string GetCaption() const { return caption_; }
  virtual uint8_t GetKind() const { return kind_; }

  void SetLibraryName(std::string name) { library_name_ = std::move(name); }
  // A name with exactly one dot ("object.method") is qualified with the library name.
  void SetFullName(std::string_view name);
  void SetVersion(uint16_t version) { version_ = version; }
  void SetType(uint8_t type) { type_ = type; }
  void SetCaption(std::string caption) { caption_ = std::move(caption); }
  void SetKind(uint8_t kind) { kind_ = kind; }
  // The digits of the version tag of the form the set came from ("VOX37" gives 37).
  uint16_t FormatVersion() const { return format_version_; }
  void SetFormatVersion(uint16_t version) { format_version_ = version; }
  const std::string& LibraryTag() const { return library_tag_; }
  void SetLibraryTag(std::string tag) { library_tag_ = std::move(tag); }
  // True for sets built or changed freely, which must travel with the data; false for sets
  // copied from a contract.
  bool OwnDefinitions() const { return own_definitions_; }
  void SetOwnDefinitions(bool own) { own_definitions_ = own; }

  int32_t GetCount() const { return static_cast<int32_t>(symbols_.size()); }
  // Raises "List index out of bounds (n)" outside 0 .. count - 1.
  TQELSymbolDef& GetItem(int32_t index) const;
  int32_t GetGroupCount() const { return static_cast<int32_t>(groups_.size()); }
  TQELGroupDef& GetGroup(int32_t index) const;

  // Position of the first definition of that name (without case), or -1.
  int32_t IndexOf(std::string_view name) const;
  // The same by alias (the name for definitions without one).
  int32_t IndexOfAlias(std::string_view alias) const;
  // Raises "Símbolo " + name + " não encontrado".
  TQELSymbolDef& SymbolByName(std::string_view name) const;

  TQELSymbolDef& AddSymbol(std::string_view name);
  // Raises as SymbolByName for an unknown name.
  void DeleteSymbol(std::string_view name);
  // Frees definitions and groups.
  void Clear();
  // Deep copy of names, version, type, caption, kind (only into a free set), groups and
  // definitions (marked as copies).
  void Assign(const TQELCustomSymbolDefs& source);

  TQELGroupDef& NewGroup(uint8_t kind);
  // By name without case; null when absent.
  TQELGroupDef* FindGroup(std::string_view name) const;
  // Every definition joins the group its group name names, made when missing.
  void ResolveGroups();
  // Deletes the groups that no definition names.
  void PruneGroups();

  // Reads a set's form. Without force, stops after the header (answering false) when its
  // library name, version and kind are the set's own and the set has definitions. Raises
  // "Invalid symboldef stream" for a form that cannot be whole, and the stream's read error
  // for a short one.
  bool LoadFromStream(TStream& stream, bool force, bool with_groups, int32_t level);
  // Writes the set's form in one write, in format version 37 whatever version the set
  // came from, so that it always reads back as it was.
  void SaveToStream(TStream& stream, uint8_t mode, bool with_groups, int32_t level) const;

 private:
  friend class TQELSymbolDef;
  friend class TSymbolDefReader;

  bool LoadFromStreamAt(TStream& stream, bool force, bool with_groups, int32_t level,
                        int32_t depth);
  void ClearSymbols();
  void ClearGroups();
  // The owned group of that name and kind, made when missing.
  TQELGroupDef* GroupFor(std::string_view name, uint8_t kind);
  const THashList& NameHash() const;
  void DropHashes();
  void RecomputeOffsets();

  std::vector<std::unique_ptr<TQELGroupDef>> groups_;
  std::vector<std::unique_ptr<TQELSymbolDef>> symbols_;
  mutable std::unique_ptr<THashList> name_hash_;   // upper-case name -> index
  mutable std::unique_ptr<THashList> alias_hash_;  // upper-case alias -> index
  std::string library_name_;
  std::string full_name_;
  uint8_t kind_ = kFreeKind;
  uint16_t version_ = 0;
  uint8_t type_ = 0;
  bool own_definitions_ = true;
  std::string caption_;
  uint16_t format_version_ = kFormatVersion;
  std::string library_tag_;
  int32_t bulk_depth_ = 0;  // offsets and hashes are settled once a bulk change ends
};

class TQELSymbolDefs : public TQELCustomSymbolDefs {
 public:
  using TQELCustomSymbolDefs::TQELCustomSymbolDefs;

  // A copy of an interface's fields (kind 0) or parameters (kind 1), taken from the contract
  // registry with its extensions applied or not. Raises the registry's errors.
  static std::unique_ptr<TQELSymbolDefs> CreateForInterface(std::string_view qualified_name,
                                                            bool apply_extensions, uint8_t kind);
};

}  // namespace qel
