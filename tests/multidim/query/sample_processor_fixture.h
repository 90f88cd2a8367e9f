// A processor over the sample's universe (sample/mdmeta) with a session that keeps its
// names, for the tests of member binding and of the select of a level.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "multidim/documents/meta_loader.h"
#include "multidim/model/mdo.h"
#include "multidim/model/mdo_list.h"
#include "multidim/model/relation.h"
#include "multidim/model/universe.h"
#include "multidim/query/processor.h"
#include "multidim/query/query_member.h"
#include "multidim/query/session.h"
#include "multidim/query/sql_name.h"
#include "multidim/storage/meta_storage_direct.h"
#include "multidim/storage/parsed_file_cache.h"

namespace qel::model_test {

// What the parts of the generation not written yet raise.
inline const char* const kGenerationNotYet = "The script of a multidimensional select is not generated yet";

class SampleProcessorTest : public testing::Test {
 protected:
  SampleProcessorTest() {
    CacheClear();
    UseMetaStorage(universe, TMDOMetaStorageDirect::CreateOn(std::string(QEL_SAMPLE_MDMETA) + "/"));
    universe.LoadFromFile("sample.mdu");
    session = universe.NewSession();
    query.SetUniverse(&universe);
    query.SetSession(session.get());
  }
  ~SampleProcessorTest() override { CacheClear(); }

  TMDQueryMember& Dim(const std::string& text) {
    TMDQueryMember& member = query.AddDim();
    member.SetExpression(text);
    return member;
  }
  TMDQueryMember& Fact(const std::string& text) {
    TMDQueryMember& member = query.AddFact();
    member.SetExpression(text);
    return member;
  }
  // The alias the statement gives a model table ("key%TABLE").
  std::string Alias(const std::string& table) { return TranslateIfTable(query.GetSession(), table); }
  // Every relation the universe, the orders and the customers know between those two
  // objects gets the cardinality.
  void SetCustomerRelations(const std::string& cardinality) {
    auto set = [&](TMDORelationsList& relations) {
      for (int32_t i = 0; i < relations.Count(); ++i) {
        TMDORelation& relation = relations.GetItem(i);
        if (relation.Left().MDOKey.find("customers") != std::string::npos ||
            relation.Right().MDOKey.find("customers") != std::string::npos)
          relation.Cardinality = cardinality;
      }
    };
    set(universe.Relations());
    set(universe.GetObjects().GetByAlias("orders").GetRelations());
    set(universe.GetObjects().GetByAlias("customers").GetRelations());
  }

  TMDUniverse universe;
  std::unique_ptr<TMDSession> session;
  TMDProcessor query;
};

}  // namespace qel::model_test
