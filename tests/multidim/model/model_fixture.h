// A loader for universes built in tests: each object file is a function that fills the
// object, column lists come from a map of tables, and every call is counted so that tests
// can tell when and how often the model reads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/exception.h"
#include "multidim/model/model_loader.h"
#include "multidim/model/universe.h"

namespace qel::model_test {

class TTestLoader : public TMDModelLoader {
 public:
  using ObjectFill = std::function<void(TMDO& mdo)>;
  using UniverseFill = std::function<void(TMDUniverse& universe, bool merge)>;

  void LoadUniverse(TMDUniverse& universe, const std::string& file_name, bool merge) override {
    loads.push_back("universe:" + file_name + (merge ? "+" : ""));
    if (auto it = universes.find(file_name); it != universes.end()) it->second(universe, merge);
  }
  void LoadNamespace(TMDUniverse&, const std::string& file_name, bool merge) override {
    loads.push_back("namespace:" + file_name + (merge ? "+" : ""));
  }
  void LoadObject(TMDO& mdo, const std::string& file_name, bool merge) override {
    loads.push_back("object:" + file_name + (merge ? "+" : ""));
    Fill(mdo, file_name);
  }
  void LoadClass(TMDO& mdo, const std::string& file_name, bool merge) override {
    loads.push_back("class:" + file_name + (merge ? "+" : ""));
    Fill(mdo, file_name);
  }
  std::shared_ptr<const TFieldsList> FindColumns(const std::string& key) override {
    auto it = column_cache.find(key);
    return it == column_cache.end() ? nullptr : it->second;
  }
  void KeepColumns(const std::string& key, std::shared_ptr<const TFieldsList> columns) override {
    column_cache[key] = std::move(columns);
  }
  std::vector<TMDObjectHeader> ReadHeaders(const std::string& kind) override {
    auto it = headers.find(kind);
    return it == headers.end() ? std::vector<TMDObjectHeader>{} : it->second;
  }

  std::map<std::string, ObjectFill> objects;
  std::map<std::string, UniverseFill> universes;
  std::map<std::string, std::shared_ptr<const TFieldsList>> column_cache;
  std::map<std::string, std::vector<TMDObjectHeader>> headers;
  std::vector<std::string> loads;

 private:
  void Fill(TMDO& mdo, const std::string& file_name) {
    auto it = objects.find(file_name);
    if (it == objects.end()) throw Exception("no such test file: " + file_name);
    it->second(mdo);
  }
};

// A universe whose data source answers columns from a map and counts the questions.
class TTestUniverse : public TMDUniverse {
 public:
  void GetTableFields(const std::string& table_name, TFieldsList& fields) override {
    ++column_questions;
    if (auto it = tables.find(table_name); it != tables.end()) fields = it->second;
  }

  std::string FindMeasureName(const std::string& text) override {
    auto it = measures.find(text);
    return it == measures.end() ? "" : it->second;
  }

  TMDOAttribute* FindMeasure(const std::string& name) override {
    return measure_list.Find(name);
  }

  // A measure with its expression; its name is also a measure name.
  TMDOAttribute& AddMeasure(const std::string& name, const std::string& expression,
                            const std::string& caption = "") {
    TMDOAttribute& measure = measure_list.AddAttribute("", name, true);
    measure.AggregateExpression = expression;
    measure.Caption = caption;
    measures[name] = name;
    return measure;
  }

  std::map<std::string, TFieldsList> tables;
  std::map<std::string, std::string> measures;
  TMDOAttributeList measure_list{nullptr};
  int column_questions = 0;
};

inline TFieldsSchema Column(std::string name, uint8_t type, int32_t size = 0,
                            std::string caption = "") {
  TFieldsSchema field;
  field.Name = std::move(name);
  field.DataType = type;
  field.Size = size;
  field.Text1 = std::move(caption);
  return field;
}

// Registers a relation between two attributes named by key paths and has the universe
// keep it.
inline TMDORelation& Relate(TMDUniverse& universe, const std::string& left,
                            const std::string& right) {
  auto relation = std::make_unique<TMDORelation>(&universe, &universe.Relations());
  relation->Left().SideText = left;
  relation->Right().SideText = right;
  universe.RegisterRelation(*relation);
  return universe.Relations().AppendOwned(std::move(relation));
}

// The message of what action raises, or "" when it raises nothing.
inline std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

}  // namespace qel::model_test
