// A table of the sample's customers beside their own, joined to their key by its column
// CUSTOMER_ID: the detail table that the tests of joins, pruning and deletes add to the
// sample's universe.
#pragma once

#include <cstdint>
#include <string>

#include "multidim/model/attribute.h"
#include "multidim/model/mdo.h"
#include "multidim/model/mdo_list.h"
#include "multidim/model/relation.h"
#include "multidim/model/tables_schema.h"
#include "multidim/model/universe.h"

namespace qel::model_test {

struct TDetailAttribute {
  std::string name;  // none when empty
  std::string field;
  uint8_t data_type = 0;
};

inline TMDO& AddCustomersDetailTable(TMDUniverse& universe, const std::string& table_name,
                                     const std::string& cardinality = "", const TDetailAttribute& attribute = {}) {
  TMDO& customers = universe.GetObjects().GetByAlias("customers");
  TTablesSchema& table = customers.GetTables().AddTable();
  table.SetName(table_name);
  table.QualifiedName = customers.Key() + "%" + table_name;
  if (!attribute.name.empty()) {
    TMDOAttribute& added = customers.GetAttributes().AddAttribute("", attribute.name, true);
    added.TableName = table.QualifiedName;
    added.SetFieldName(attribute.field);
    added.SetDataType(attribute.data_type);
  }
  TRelation& relation = customers.GetTableRelations().AddTableRelation();
  relation.GetLeft().TableName = customers.Key() + "%CUSTOMERS";
  relation.GetLeft().FieldName = "ID";
  relation.GetRight().TableName = table.QualifiedName;
  relation.GetRight().FieldName = "CUSTOMER_ID";
  relation.Cardinality = cardinality;
  return customers;
}

}  // namespace qel::model_test
