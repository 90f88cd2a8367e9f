/*
 * Serves lists of access entries through reference-counted interfaces, either decoded from a
 * stored byte form or narrowed from another list. TAccessListCache owns the records and an index
 * of their keys, and its items point straight into those records. Search lists and constrained
 * views hold only positions, so each read goes back through the source's GetItem, and the source
 * must keep its order while they are in use. Selections and checksums work on copies taken through
 * the item interface, so they see what a list shows rather than what it stores. WriteAccessList
 * produces the layout that Create and ReadEntry consume, so the two sides have to change together.
 */
#include "security/access_list.h"

#include <set>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/com_string.h"
#include "foundation/crc32.h"
#include "foundation/exception.h"
#include "security/record_primitives.h"

namespace qel {
namespace {

// Hands out the same pointer for every iid in the list, so the list may hold only IUnknown and the
// interface that self is typed as. A class with a second interface must test for that one itself
// before calling this.
template <typename Interface>
HRESULT Answer(Interface* self, const TGUID& iid, void** object,
               std::initializer_list<TGUID> iids) {
  for (const TGUID& known : iids) {
    if (iid == known) {
      *object = self;
      // The caller receives its own reference and has to release it.
      self->AddRef();
      return S_OK;
    }
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// An empty text goes out as a null pointer, so callers must expect null; otherwise Detach passes
// the string's reference to the caller.
void GiveText(const std::string& text, IString** result) {
  *result = text.empty() ? nullptr : StrToIString(text).Detach();
}

// Taking the getter as a member pointer lets one helper read any text field through the virtual
// call; the received string is released on return, after its text has been copied out.
std::string TextOf(void (IAccessItem::*getter)(IString**), IAccessItem& item) {
  ComPtr<IString> text;
  (item.*getter)(text.Receive());
  return IStringToStr(text.Get());
}

// One entry as an item; it keeps the list that owns the entry alive.
class TAccessItem final : public RefCounted, public IAccessItem {
 public:
  TAccessItem(IUnknown& owner, const TAccessRec& rec) : owner_(&owner), rec_(rec) {}

  HRESULT QueryInterface(const TGUID& iid, void** object) override {
    return Answer<IAccessItem>(this, iid, object, {IID_IUnknown, IID_IAccessItem});
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  void Caption(IString** r) override { GiveText(rec_.Caption, r); }
  void Key(IString** r) override { GiveText(rec_.Key, r); }
  void Text1(IString** r) override { GiveText(rec_.Text1, r); }
  uint8_t Kind() override { return rec_.Kind; }
  uint8_t Marked() override { return rec_.Marked; }
  uint16_t Value() override { return rec_.Value; }
  void Text2(IString** r) override { GiveText(rec_.Text2, r); }
  uint8_t DefaultGrant() override { return rec_.DefaultGrant; }
  void Text3(IString** r) override { GiveText(rec_.Text3, r); }
  void Text4(IString** r) override { GiveText(rec_.Text4, r); }
  void Text5(IString** r) override { GiveText(rec_.Text5, r); }
  void Text6(IString** r) override { GiveText(rec_.Text6, r); }
  void Text7(IString** r) override { GiveText(rec_.Text7, r); }
  void Text8(IString** r) override { GiveText(rec_.Text8, r); }
  void Text9(IString** r) override { GiveText(rec_.Text9, r); }
  void Text10(IString** r) override { GiveText(rec_.Text10, r); }
  uint8_t Flag1() override { return rec_.Flag1; }
  uint8_t Flag2() override { return rec_.Flag2; }
  void TargetKey(IString** r) override { GiveText(rec_.TargetKey, r); }

 private:
  ComPtr<IUnknown> owner_;
  // Points into the owner's vector of entries, so that vector must not grow or be reordered once
  // items have been handed out; owner_ keeps the list itself from being freed.
  const TAccessRec& rec_;
};

// A selection of positions of another list.
class TSearchList final : public RefCounted, public IAccessList {
 public:
  TSearchList(IAccessList& source, std::vector<int32_t> positions)
      : source_(&source), positions_(std::move(positions)) {}

  HRESULT QueryInterface(const TGUID& iid, void** object) override {
    return Answer<IAccessList>(this, iid, object, {IID_IUnknown, IID_IAccessList});
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  int32_t GetCount() override { return static_cast<int32_t>(positions_.size()); }
  void GetItem(int32_t index, IAccessItem** result) override {
    *result = nullptr;
    if (index < 0 || index >= GetCount()) return;
    // Positions refer to the source list, not to this one: with positions {2, 5}, index 1 asks the
    // source for item 5. If the source is a redirecting view, its redirection applies here too.
    source_->GetItem(positions_[static_cast<size_t>(index)], result);
  }
  // Scans from the start and returns the first key that matches without regard to case, building
  // an item for each position it passes. A null key is searched as an empty text.
  void FindItem(const char* key, IAccessItem** result) override {
    *result = nullptr;
    const std::string_view wanted = key ? key : "";
    for (int32_t i = 0; i < GetCount(); ++i) {
      ComPtr<IAccessItem> item = GetAccessItem(*this, i);
      if (item && AnsiSameText(TextOf(&IAccessItem::Key, *item), wanted)) {
        *result = item.Detach();
        return;
      }
    }
  }
  // A selection has no checksum of its own and cannot be narrowed again: it answers 0 here and
  // null to the selections below, so callers must test the result before using it.
  int32_t GetChecksum() override { return 0; }
  void SelectByLines(const char*, IAccessList** r) override { *r = nullptr; }
  void SelectByKind(uint8_t, IAccessList** r) override { *r = nullptr; }
  void SelectByText4(const char*, IAccessList** r) override { *r = nullptr; }
  void SelectByText6(const char*, IAccessList** r) override { *r = nullptr; }
  void SelectByText7(const char*, IAccessList** r) override { *r = nullptr; }

 private:
  ComPtr<IAccessList> source_;
  std::vector<int32_t> positions_;
};

// The entries of a list (through its items) that meet a condition, as a search list.
void Select(IAccessList& list, const std::function<bool(const TAccessRec&)>& wanted,
            IAccessList** result) {
  // The condition is run on every entry before this returns and is not kept, which is why callers
  // may capture locals by reference. The resulting list holds a reference to the source list.
  std::vector<int32_t> positions;
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    ComPtr<IAccessItem> item = GetAccessItem(list, i);
    if (item && wanted(AccessRecOf(*item))) positions.push_back(i);
  }
  *result = ComPtr<IAccessList>(new TSearchList(list, std::move(positions))).Detach();
}

// The lines of a text as a string list reads them; a repeated line is refused.
std::set<std::string> DistinctLines(std::string_view text) {
  // "\r\n" ends one line, as does a lone "\r" or "\n". "A\r\nB" gives A and B, and a break at the
  // very end adds no empty line. Blank lines inside the text do count, so "A\n\nB" also yields an
  // empty line, and a second blank line is refused as a duplicate. Lines differing only in case
  // are distinct.
  std::set<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    const std::string line(text.substr(at, end - at));
    if (!lines.insert(line).second) throw Exception("Duplicated item: " + line);
    at = end;
    if (at < text.size() && text[at] == '\r') ++at;
    if (at < text.size() && text[at] == '\n') ++at;
  }
  return lines;
}

void SelectLines(IAccessList& list, const char* text, IAccessList** result) {
  const std::set<std::string> lines = DistinctLines(text ? text : "");
  // Text2 must equal a whole line, case included. A null or empty text has no lines and therefore
  // selects nothing, though the result is still a list and not null.
  Select(list, [&](const TAccessRec& rec) { return lines.count(rec.Text2) > 0; }, result);
}

// Entries that fail this test stay in the list but are left out of the key index and the checksum,
// so they may repeat a key that another entry uses.
bool Findable(const TAccessRec& rec) { return rec.TargetKey.empty() && rec.Kind != 1; }

// Reads fields in stream order with no tags between them, so a wrong version would misplace
// everything that follows. Each version appends to the entry: version 3 stops after Text4, and a
// number above 9 reads the same fields as 9. Text5 and DefaultGrant are not in the stream and keep
// their defaults.
TAccessRec ReadEntry(TStream& stream, uint8_t version) {
  TAccessRec rec;
  rec.Value = ReadWord(stream);
  rec.Kind = ReadByte(stream);
  rec.Marked = ReadByte(stream);
  ReadShortString(stream, rec.Caption);
  ReadShortString(stream, rec.Key);
  ReadShortString(stream, rec.Text1);
  if (version >= 2) ReadShortString(stream, rec.Text2);
  if (version >= 3) {
    ReadShortString(stream, rec.Text3);
    ReadShortString(stream, rec.Text4);
  }
  if (version >= 4) ReadShortString(stream, rec.Text6);
  if (version >= 5) ReadShortString(stream, rec.Text7);
  if (version >= 6) {
    ReadShortString(stream, rec.Text8);
    ReadShortString(stream, rec.Text9);
  }
  if (version >= 7) ReadShortString(stream, rec.Text10);
  if (version >= 8) {
    rec.Flag1 = ReadByte(stream);
    rec.Flag2 = ReadByte(stream);
  }
  if (version >= 9) ReadShortString(stream, rec.TargetKey);
  return rec;
}

}  // namespace

ComPtr<IAccessItem> GetAccessItem(IAccessList& list, int32_t index) {
  ComPtr<IAccessItem> item;
  list.GetItem(index, item.Receive());
  return item;
}

ComPtr<IAccessItem> FindAccessItem(IAccessList& list, std::string_view key) {
  ComPtr<IAccessItem> item;
  // FindItem takes a null-terminated text, which a string_view does not promise, hence the
  // temporary string; it lives until the call ends.
  list.FindItem(std::string(key).c_str(), item.Receive());
  return item;
}

// Copies field by field through the interface, so it works for any item, whatever class implements
// it. A field added to TAccessRec must be added here as well, or selections will see only its
// default.
TAccessRec AccessRecOf(IAccessItem& item) {
  TAccessRec rec;
  rec.Caption = TextOf(&IAccessItem::Caption, item);
  rec.Key = TextOf(&IAccessItem::Key, item);
  rec.Text1 = TextOf(&IAccessItem::Text1, item);
  rec.Kind = item.Kind();
  rec.Marked = item.Marked();
  rec.Value = item.Value();
  rec.Text2 = TextOf(&IAccessItem::Text2, item);
  rec.DefaultGrant = item.DefaultGrant();
  rec.Text3 = TextOf(&IAccessItem::Text3, item);
  rec.Text4 = TextOf(&IAccessItem::Text4, item);
  rec.Text5 = TextOf(&IAccessItem::Text5, item);
  rec.Text6 = TextOf(&IAccessItem::Text6, item);
  rec.Text7 = TextOf(&IAccessItem::Text7, item);
  rec.Text8 = TextOf(&IAccessItem::Text8, item);
  rec.Text9 = TextOf(&IAccessItem::Text9, item);
  rec.Text10 = TextOf(&IAccessItem::Text10, item);
  rec.Flag1 = item.Flag1();
  rec.Flag2 = item.Flag2();
  rec.TargetKey = TextOf(&IAccessItem::TargetKey, item);
  return rec;
}

int32_t ListChecksum(IAccessList& list) {
  // The sum runs on from entry to entry, so the order of the entries matters. A list with no
  // findable entries returns the start value, which is -1 as a signed number.
  uint32_t crc = 0xFFFFFFFF;
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    ComPtr<IAccessItem> item = GetAccessItem(list, i);
    if (!item) continue;
    const TAccessRec r = AccessRecOf(*item);
    if (!Findable(r)) continue;
    // The top bit of Marked and Kind is masked off, so a Marked of 0x81 enters as 1. DefaultGrant,
    // Text5, Text6 and Text7 are not included: a change in one of them leaves the checksum as it
    // was. Altering the order or the separators changes the result for the same entries.
    const std::string line = r.Caption + "|" + r.Key + "|" + r.Text1 + "|" +
                             std::to_string(r.Marked & 0x7F) + "|" +
                             std::to_string(r.Kind & 0x7F) + "|" + std::to_string(r.Value) + "|" +
                             r.Text2 + "|" + r.Text3 + "|" + r.Text4 + "|" + r.Text8 + "|" +
                             r.Text9 + "|" + r.Text10 + "|" + std::to_string(r.Flag1) + "|" +
                             std::to_string(r.Flag2) + "|";
    crc = UpdateCRC32String(line, crc);
  }
  return static_cast<int32_t>(crc);
}

// --- TAccessListCache ------------------------------------------------------------------

ComPtr<TAccessListCache> TAccessListCache::Create(std::string_view stored,
                                                  int32_t source_checksum, std::string name) {
  ComPtr<TAccessListCache> cache(new TAccessListCache());
  // An empty stored text skips decoding and gives a list without entries, not an error.
  if (!stored.empty()) {
    TMemoryStream stream;
    stream.WriteBuffer(stored.data(), static_cast<int64_t>(stored.size()));
    // Writing left the position at the end, so it has to go back before the header can be read.
    stream.SetPosition(0);
    const uint8_t version = ReadByte(stream);
    cache->checksum_ = ReadInt32(stream);
    std::string stored_name;
    // Read only to move past it: the list takes the name given by the caller.
    ReadShortString(stream, stored_name);
    const int32_t count = ReadInt32(stream);
    // Each entry takes at least 10 bytes: a count the item cannot hold is damage.
    if (count < 0 || count > (stream.Size() - stream.Position()) / 10) {
      throw Exception("Access list " + name + " damaged");
    }
    // The count has been bounded by now, so a damaged one cannot ask for a huge allocation: with
    // 95 bytes left, at most 9 entries are accepted.
    cache->entries_.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) cache->entries_.push_back(ReadEntry(stream, version));
    cache->key_index_.reserve(static_cast<size_t>(count));
    for (size_t i = 0; i < cache->entries_.size(); ++i) {
      const TAccessRec& rec = cache->entries_[i];
      if (!Findable(rec)) continue;
      // A key already in the index makes emplace report false, and the whole list is refused,
      // since a lookup could reach only one of the two entries.
      if (!cache->key_index_.emplace(rec.Key, static_cast<int32_t>(i)).second) {
        throw Exception(Ansi("Ítem de segurança ") + rec.Caption + ", chave " + rec.Key +
                        ", duplicado");
      }
    }
  }
  // Moved only at this point because the damage message above still needs the name.
  cache->name_ = std::move(name);
  cache->source_checksum_ = source_checksum;
  return cache;
}

HRESULT TAccessListCache::QueryInterface(const TGUID& iid, void** object) {
  // The class has two interface bases, each with its own pointer, so this one needs its own cast.
  // IUnknown is answered by the call below through INamedAccessList, which gives callers the same
  // IUnknown pointer each time.
  if (iid == IID_IAccessList) {
    *object = static_cast<IAccessList*>(this);
    AddRef();
    return S_OK;
  }
  return Answer<INamedAccessList>(this, iid, object, {IID_IUnknown, IID_INamedAccessList});
}

int32_t TAccessListCache::GetCount() { return static_cast<int32_t>(entries_.size()); }

void TAccessListCache::GetItem(int32_t index, IAccessItem** result) {
  *result = nullptr;
  // An index out of range leaves the result null instead of raising. A valid one creates a new
  // item on each call, so item pointers cannot be compared to tell whether two entries are the
  // same.
  if (index < 0 || index >= GetCount()) return;
  *result = ComPtr<IAccessItem>(
                new TAccessItem(*static_cast<IAccessList*>(this), entries_[static_cast<size_t>(index)]))
                .Detach();
}

void TAccessListCache::FindItem(const char* key, IAccessItem** result) {
  *result = nullptr;
  // Only findable entries are in the index, so an entry with a TargetKey or of Kind 1 can be
  // reached by position but not by key.
  const auto found = key_index_.find(key ? key : "");
  if (found != key_index_.end()) GetItem(found->second, result);
}

void TAccessListCache::SelectByLines(const char* text, IAccessList** result) {
  SelectLines(*this, text, result);
}

void TAccessListCache::SelectByKind(uint8_t kind, IAccessList** result) {
  Select(*this, [kind](const TAccessRec& rec) { return rec.Kind == kind; }, result);
}

void TAccessListCache::SelectByText4(const char* text, IAccessList** result) {
  const std::string wanted = text ? text : "";
  Select(*this, [&](const TAccessRec& rec) { return rec.Text4 == wanted; }, result);
}

void TAccessListCache::SelectByText6(const char* text, IAccessList** result) {
  const std::string wanted = text ? text : "";
  Select(*this, [&](const TAccessRec& rec) { return AnsiSameText(rec.Text6, wanted); }, result);
}

void TAccessListCache::SelectByText7(const char* text, IAccessList** result) {
  const std::string wanted = text ? text : "";
  Select(*this, [&](const TAccessRec& rec) { return AnsiSameText(rec.Text7, wanted); }, result);
}

void TAccessListCache::GetName(IString** result) { GiveText(name_, result); }

// --- TConstrainedAccessList ------------------------------------------------------------

ComPtr<TConstrainedAccessList> TConstrainedAccessList::Create(IAccessList& source, bool redirect,
                                                              bool only_marked,
                                                              const TAccessFilter& filter) {
  // Positions are chosen once, here; the view does not test the filter again later. Both the mark
  // and the filter are checked on the source's own item, before any redirection, so a redirecting
  // entry is judged by its own fields and not by its target's. An empty filter accepts everything.
  ComPtr<TConstrainedAccessList> view(new TConstrainedAccessList(source, redirect));
  for (int32_t i = 0; i < source.GetCount(); ++i) {
    ComPtr<IAccessItem> item = GetAccessItem(source, i);
    if (!item) continue;
    if (only_marked && item->Marked() == 0) continue;
    if (!filter || filter(*item)) view->positions_.push_back(i);
  }
  return view;
}

HRESULT TConstrainedAccessList::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IAccessList) {
    *object = static_cast<IAccessList*>(this);
    AddRef();
    return S_OK;
  }
  return Answer<INamedAccessList>(this, iid, object, {IID_IUnknown, IID_INamedAccessList});
}

int32_t TConstrainedAccessList::GetCount() { return static_cast<int32_t>(positions_.size()); }

void TConstrainedAccessList::GetItem(int32_t index, IAccessItem** result) {
  *result = nullptr;
  if (index < 0 || index >= GetCount()) return;
  // The index always selects the entry the view recorded; redirection then only swaps the item
  // that is returned. The target is looked up in the whole source, so it need not be part of the
  // view, and two entries may show the same target.
  ComPtr<IAccessItem> item = GetAccessItem(*source_, positions_[static_cast<size_t>(index)]);
  if (redirect_ && item) {
    const std::string target = TextOf(&IAccessItem::TargetKey, *item);
    if (!target.empty()) {
      // One step only: the target's own TargetKey is not followed. When the source has no such
      // key, the original item is returned.
      if (ComPtr<IAccessItem> redirected = FindAccessItem(*source_, target)) item = redirected;
    }
  }
  *result = item.Detach();
}

void TConstrainedAccessList::FindItem(const char* key, IAccessItem** result) {
  *result = nullptr;
  const std::string_view wanted = key ? key : "";
  // Compares the keys of the items as shown, after redirection. If an entry with key A redirects
  // to B, a search for B finds it and a search for A does not match it there.
  for (int32_t i = 0; i < GetCount(); ++i) {
    ComPtr<IAccessItem> item = GetAccessItem(*this, i);
    if (item && AnsiSameText(TextOf(&IAccessItem::Key, *item), wanted)) {
      *result = item.Detach();
      return;
    }
  }
}

int32_t TConstrainedAccessList::GetChecksum() {
  // Zero stands for "not computed yet", so the sum is taken on the first call and kept. It covers
  // the redirected items. A sum that really came to zero would just be computed again.
  if (checksum_ == 0) checksum_ = ListChecksum(*this);
  return checksum_;
}

void TConstrainedAccessList::SelectByLines(const char* text, IAccessList** result) {
  SelectLines(*this, text, result);
}

void TConstrainedAccessList::SelectByKind(uint8_t kind, IAccessList** result) {
  // The selection's positions refer to this view, not to its source, so reads pass through the
  // view's redirection; the selection also keeps the view alive.
  Select(*this, [kind](const TAccessRec& rec) { return rec.Kind == kind; }, result);
}

void TConstrainedAccessList::SelectByText4(const char* text, IAccessList** result) {
  const std::string wanted = text ? text : "";
  Select(*this, [&](const TAccessRec& rec) { return AnsiSameText(rec.Text4, wanted); }, result);
}

void TConstrainedAccessList::SelectByText6(const char* text, IAccessList** result) {
  const std::string wanted = text ? text : "";
  Select(*this, [&](const TAccessRec& rec) { return AnsiSameText(rec.Text6, wanted); }, result);
}

void TConstrainedAccessList::SelectByText7(const char* text, IAccessList** result) {
  const std::string wanted = text ? text : "";
  Select(*this, [&](const TAccessRec& rec) { return AnsiSameText(rec.Text7, wanted); }, result);
}

void TConstrainedAccessList::GetName(IString** result) { *result = nullptr; }

// --- Stored form -----------------------------------------------------------------------

void WriteAccessList(TStream& stream, uint8_t version, int32_t checksum, const std::string& name,
                     const std::vector<TAccessRec>& entries) {
  // The version comes first because the reader needs it to know which fields each entry has. The
  // checksum is stored as given and not computed from the entries.
  WriteByte(stream, version);
  WriteInt32(stream, checksum);
  WriteShortString(stream, name);
  WriteInt32(stream, static_cast<int32_t>(entries.size()));
  for (const TAccessRec& rec : entries) {
    WriteWord(stream, rec.Value);
    WriteByte(stream, rec.Kind);
    WriteByte(stream, rec.Marked);
    WriteShortString(stream, rec.Caption);
    WriteShortString(stream, rec.Key);
    WriteShortString(stream, rec.Text1);
    if (version >= 2) WriteShortString(stream, rec.Text2);
    if (version >= 3) {
      WriteShortString(stream, rec.Text3);
      WriteShortString(stream, rec.Text4);
    }
    if (version >= 4) WriteShortString(stream, rec.Text6);
    if (version >= 5) WriteShortString(stream, rec.Text7);
    if (version >= 6) {
      WriteShortString(stream, rec.Text8);
      WriteShortString(stream, rec.Text9);
    }
    if (version >= 7) WriteShortString(stream, rec.Text10);
    if (version >= 8) {
      WriteByte(stream, rec.Flag1);
      WriteByte(stream, rec.Flag2);
    }
    // Writing a version below 9 drops TargetKey, so a redirecting entry reads back as an ordinary
    // one; unless its Kind is 1, its key then enters the index and must be unique.
    if (version >= 9) WriteShortString(stream, rec.TargetKey);
  }
}

}  // namespace qel
