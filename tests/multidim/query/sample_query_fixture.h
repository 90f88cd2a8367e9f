// A query over the sample's universe (sample/mdmeta), its session keeping names, with
// members added by expression. The parsed-file cache starts and ends each test empty.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "multidim/documents/meta_loader.h"
#include "multidim/model/universe.h"
#include "multidim/query/query_member.h"
#include "multidim/query/session.h"
#include "multidim/storage/meta_storage_direct.h"
#include "multidim/storage/parsed_file_cache.h"

namespace qel::sample_test {

inline const std::string kSampleFolder = std::string(QEL_SAMPLE_MDMETA) + "/";

template <class Query>
class TSampleQuery : public testing::Test {
 protected:
  TSampleQuery() {
    CacheClear();
    UseMetaStorage(universe, TMDOMetaStorageDirect::CreateOn(kSampleFolder));
    universe.LoadFromFile("sample.mdu");
    session = universe.NewSession();
    query.SetUniverse(&universe);
    query.SetSession(session.get());
  }
  ~TSampleQuery() override {
    query.ResetMembers();
    CacheClear();
  }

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

  TMDUniverse universe;
  std::unique_ptr<TMDSession> session;
  Query query;
};

}  // namespace qel::sample_test
