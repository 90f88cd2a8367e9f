// TqelMDUniverseDirect: a universe that reads its documents from the program's "mdmeta"
// folder and asks a database connection for table names and columns. The data pool keeps
// one per data source and hands it the pooled connection of that data source before each
// use; the universe holds the connection only while its owner leaves it set.
//
// A universe is used by one thread at a time: its owner takes it for one request, so a
// connection is never shared between threads through it.
#pragma once

#include <string>
#include <vector>

#include "db/db_interfaces.h"
#include "multidim/model/universe.h"
#include "multidim/storage/meta_storage.h"

namespace qel {

class TqelMDUniverseDirect : public TMDUniverse {
 public:
  // Over the program's "mdmeta" folder.
  TqelMDUniverseDirect();
  // Over another storage (tools and tests).
  explicit TqelMDUniverseDirect(ComPtr<IMDOMetaStorage> storage);

  // Set by the owner before every use; the table operations raise without one.
  ComPtr<IqelConnection> Connection;

  // User tables and views, in the order the connection answers them.
  void GetTableNames(std::vector<std::string>& names) override;
  // Name, type code and size of each column, in order; no indexes are read.
  void GetTableFields(const std::string& table_name, TFieldsList& fields) override;

 private:
  IqelConnection& Connected();
};

}  // namespace qel
