// The table QELSEC_ITEMS that keeps the sample's security items: in an embedded Firebird
// database file, or in the database of one of the installation's data sources (any back
// end the broker opens, PostgreSQL among them). Everything runs in one transaction, which
// Commit ends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "security/custom_storage.h"

namespace qelmkusers {

class TItemTable {
 public:
  virtual ~TItemTable() = default;
  virtual int64_t Count() = 0;
  // Every item's bytes by its name.
  virtual std::map<std::string, std::string> Load() = 0;
  // The values LOGIN, GROUP and FUNCIONARIO fill the columns of their own (null when empty).
  virtual void Insert(const std::string& name, const std::string& bytes,
                      const qel::TStorageValues& values) = 0;
  virtual void Commit() = 0;
};

std::unique_ptr<TItemTable> OpenFirebirdFile(const std::string& path);
// The alias of "qeldatasources.ini" as the broker of this program's folder reads it.
std::unique_ptr<TItemTable> OpenDataSource(const std::string& alias);

}  // namespace qelmkusers
