// Relation search on a universe of 200 objects whose relations close cycles: 40 facts in
// a ring joined by their keys, each related to four of 160 dimensions, the dimensions in
// a ring of their own. Each case prints the time of one search beside the relations it
// looked at, so that a change in the search's cost shows as a change in what it visits.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "multidim/model/relation_search.h"
#include "multidim/model/universe.h"

namespace {

using namespace qel;

constexpr int kFacts = 40;
constexpr int kDimensions = 160;

std::string FactName(int i) { return "f" + std::to_string(i % kFacts); }
std::string DimensionName(int i) { return "d" + std::to_string(i % kDimensions); }

void Relate(TMDUniverse& universe, const std::string& left, const std::string& right) {
  auto relation = std::make_unique<TMDORelation>(&universe, &universe.Relations());
  relation->Left().SideText = left;
  relation->Right().SideText = right;
  universe.RegisterRelation(*relation);
  universe.Relations().AppendOwned(std::move(relation));
}

TMDO& Object(TMDUniverse& universe, const std::string& name, uint8_t kind) {
  TMDO& mdo = universe.AddObject("", name, name);
  mdo.SetKind(kind);
  mdo.GetLevels().FindByName("")->SetMain(true);
  for (const char* attribute : {"id", "next", "a", "b", "c", "d"}) {
    mdo.GetAttributes().AddAttribute("", attribute, true);
  }
  return mdo;
}

std::unique_ptr<TMDUniverse> BuildUniverse() {
  auto universe = std::make_unique<TMDUniverse>();
  for (int i = 0; i < kFacts; ++i) Object(*universe, FactName(i), kMDOFact);
  for (int i = 0; i < kDimensions; ++i) Object(*universe, DimensionName(i), kMDODimension);
  for (int i = 0; i < kFacts; ++i) {
    const std::string fact = FactName(i) + "$" + FactName(i);
    const std::string next = FactName(i + 1) + "$" + FactName(i + 1);
    Relate(*universe, fact + ".id", next + ".id");
    const char* sides[] = {"a", "b", "c", "d"};
    for (int k = 0; k < 4; ++k) {
      const std::string dimension = DimensionName(i * 4 + k);
      Relate(*universe, fact + "." + sides[k], dimension + "$" + dimension + ".id");
    }
  }
  for (int i = 0; i < kDimensions; ++i) {
    const std::string dimension = DimensionName(i) + "$" + DimensionName(i);
    const std::string next = DimensionName(i + 1) + "$" + DimensionName(i + 1);
    Relate(*universe, dimension + ".next", next + ".id");
  }
  return universe;
}

// What each case asks: a fact and its own dimension, two facts half the ring apart, a
// fact and a dimension of another fact, two dimensions far apart (no path: dimension
// chains are no fact key chains).
struct TCase {
  const char* name;
  int a;
  bool a_fact;
  int b;
  bool b_fact;
};
constexpr TCase kCases[] = {
    {"direct", 3, true, 13, false},
    {"fact_chain", 0, true, kFacts / 2, true},
    {"other_facts_dimension", 0, true, 81, false},
    {"unconnected_dimensions", 0, false, 80, false},
};

void BM_RelationSearch(benchmark::State& state) {
  const TCase& asked = kCases[state.range(0)];
  const std::unique_ptr<TMDUniverse> universe = BuildUniverse();
  const std::string a = asked.a_fact ? FactName(asked.a) : DimensionName(asked.a);
  const std::string b = asked.b_fact ? FactName(asked.b) : DimensionName(asked.b);
  int64_t visited = 0;
  int64_t found = 0;
  int64_t searches = 0;
  for (auto _ : state) {
    TMDRelationSearch search(*universe);
    TMDORelationsList out(universe.get(), false, nullptr);
    search.FindRelations(a, b, nullptr, 0, nullptr, out, b, a);
    visited += search.RelationsVisited();
    found += out.Count();
    ++searches;
  }
  state.SetLabel(asked.name);
  state.counters["relations_visited"] =
      benchmark::Counter(static_cast<double>(visited) / static_cast<double>(searches));
  state.counters["relations_found"] =
      benchmark::Counter(static_cast<double>(found) / static_cast<double>(searches));
  state.counters["objects"] = static_cast<double>(universe->GetObjects().Count());
}
BENCHMARK(BM_RelationSearch)->DenseRange(0, 3);

}  // namespace
