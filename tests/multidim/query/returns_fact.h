// A second fact of the sample's universe for the tests of several fact objects: the
// returns, kept in the orders' table (so that the sample's databases answer it) and joined
// to the customers as the orders are.
#pragma once

#include <utility>

#include "multidim/model/attribute.h"
#include "multidim/model/mdo.h"
#include "multidim/model/model_fixture.h"
#include "multidim/model/tables_schema.h"
#include "multidim/model/universe.h"

namespace qel::model_test {

inline void AddReturnsFact(TMDUniverse& universe) {
  TMDO& returns = universe.AddObject("", "returns", "returns");
  returns.SetKind(kMDOFact);
  TTablesSchema& table = returns.GetTables().AddTable();
  table.SetName("ORDERS");
  table.QualifiedName = "returns$returns%ORDERS";
  for (const auto& [name, field] : {std::pair{"customer", "CUSTOMER_ID"}, std::pair{"quantity", "QTY"}}) {
    TMDOAttribute& attribute = returns.GetAttributes().AddAttribute("", name, true);
    attribute.TableName = table.QualifiedName;
    attribute.SetFieldName(field);
    attribute.SetDataType(3);
  }
  Relate(universe, "returns$returns.customer", "customers$customers.customers.id");
}

}  // namespace qel::model_test
