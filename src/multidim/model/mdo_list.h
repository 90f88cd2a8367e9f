// The universe's list of objects, owning them, with an alias hash (aliases and extra
// aliases) and a key hash ("alias$name"). An extra alias also reserves the key it would
// have, so that no later object takes it. Changes are reported to the owner.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/hash_list.h"

namespace qel {

class TMDO;

class TMDOList {
 public:
  using ChangeEvent = std::function<void(TMDOList& list)>;

  TMDOList();
  ~TMDOList();
  TMDOList(const TMDOList&) = delete;
  TMDOList& operator=(const TMDOList&) = delete;

  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  TMDO& GetItem(int32_t index) const;
  // Takes the object. A key already present (or reserved) raises the hash list's
  // duplicate error and the object is freed; an extra alias of another object raises
  // "Colisão de nomes detectada. ..." with the object kept in the list.
  TMDO& Add(std::unique_ptr<TMDO> mdo);
  // Frees the object at index, after its names have left the hashes.
  void Delete(int32_t index);
  bool Remove(const TMDO* mdo);
  void Clear();

  TMDO* Find(std::string_view alias) const;
  // Raises "MDO Alias X not found".
  TMDO& GetByAlias(std::string_view alias) const;
  TMDO* FindByName(std::string_view name) const;
  // Raises "MDO X not found".
  TMDO& GetByName(std::string_view name) const;
  TMDO* FindByKey(std::string_view key) const;
  // Raises "MDO X not found".
  TMDO& GetByKey(std::string_view key) const;
  int32_t IndexOf(const TMDO* mdo) const;

  void SetOnChange(ChangeEvent event) { on_change_ = std::move(event); }

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  void Changed();
  void ForgetNames(TMDO& mdo);

  std::vector<std::unique_ptr<TMDO>> items_;
  THashList aliases_;
  THashList keys_;
  ChangeEvent on_change_;
  int32_t update_lock_ = 0;
};

}  // namespace qel
