// Interface look-ups per second in the contract repository: a library of 1,000
// interfaces (10 objects of 100 methods, three fields and two parameters each), names
// asked in mixed case, from 1 and from 8 threads. The second benchmark also touches the
// fields; the third is what the request pipeline asks of the repository for one call of a
// method kept in a library (the method known, its parameter set, its version, deletion
// mark and command text, its result set); the last copies a definition set by name.
// Each prints the 8-thread rate beside the 1-thread rate as "scaling" (a lock that every
// call takes exclusively keeps it below 1).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "contract/interface_registry.h"
#include "contract/library_writer.h"
#include "recordset/symbol_defs.h"

namespace {

constexpr int kObjects = 10;
constexpr int kMethods = 100;

class Repository {
 public:
  Repository() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qel_repository_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
    qel::TQELLibraryWriter writer;
    for (int o = 0; o < kObjects; ++o) {
      for (int m = 0; m < kMethods; ++m) {
        qel::TQELLibraryEntry& e =
            writer.AddInterface("objeto" + std::to_string(o), "metodo" + std::to_string(m));
        e.header.contract_type = 6;
        e.header.command_text = "select codigo, nome, valor from tabela" + std::to_string(o);
        for (const char* field : {"CODIGO", "NOME", "VALOR"})
          e.fields.AddSymbol(field).SetFormat('A');
        for (const char* param : {"FILTRO", "LIMITE"}) e.params.AddSymbol(param).SetFormat('A');
      }
    }
    writer.SaveToFile((folder_ / "bench.qel").string());
    registry_ = std::make_unique<qel::TQELInterfaces>(folder_.string() + "/");
    for (int o = 0; o < kObjects; ++o) {
      for (int m = 0; m < kMethods; ++m) {
        const std::string name = "bench.objeto" + std::to_string(o) + ".metodo" + std::to_string(m);
        names_.push_back(
            m % 2 ? name : "BENCH.Objeto" + std::to_string(o) + ".METODO" + std::to_string(m));
        registry_->GetInterface(name).GetFields();  // bodies read once, as in a warm server
        for (uint8_t kind : {0, 1}) {
          qel::TQELSymbolDefs warm(kind);
          registry_->CopyInterfaceDefs(name, true, kind, warm);
        }
      }
    }
  }

  ~Repository() {
    registry_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  qel::TQELInterfaces& Registry() { return *registry_; }
  const std::vector<std::string>& Names() const { return names_; }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<qel::TQELInterfaces> registry_;
  std::vector<std::string> names_;
};

Repository& Shared() {
  static Repository repository;
  return repository;
}

// Calls per second of one thread, by benchmark, to set the 8-thread figures against.
std::atomic<double>& SingleThreadRate(int which) {
  static std::atomic<double> rates[4];
  return rates[which];
}

// Runs body once per item and reports items/s, and for 8 threads the scaling against the
// 1-thread run of the same benchmark.
template <typename Body>
void Measure(benchmark::State& state, int which, Body body) {
  Repository& repository = Shared();
  const std::vector<std::string>& names = repository.Names();
  std::size_t next = static_cast<std::size_t>(state.thread_index()) * 131 % names.size();
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    body(repository.Registry(), names[next]);
    if (++next == names.size()) next = 0;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  if (state.thread_index() != 0 || seconds <= 0) return;
  const double rate = static_cast<double>(state.iterations()) * state.threads() / seconds;
  if (state.threads() == 1) {
    SingleThreadRate(which) = rate;
  } else if (SingleThreadRate(which) > 0) {
    state.counters["scaling"] = rate / SingleThreadRate(which);
  }
}

void BM_GetInterface(benchmark::State& state) {
  Measure(state, 0, [](qel::TQELInterfaces& registry, const std::string& name) {
    benchmark::DoNotOptimize(&registry.GetInterface(name));
  });
}

void BM_GetInterfaceAndFields(benchmark::State& state) {
  Measure(state, 1, [](qel::TQELInterfaces& registry, const std::string& name) {
    benchmark::DoNotOptimize(registry.GetInterface(name).GetFields().GetCount());
  });
}

void BM_CallLookups(benchmark::State& state) {
  Measure(state, 2, [](qel::TQELInterfaces& registry, const std::string& name) {
    benchmark::DoNotOptimize(registry.InterfaceExists(name));
    benchmark::DoNotOptimize(registry.InterfaceExists(name));
    qel::TQELSymbolDefs params(1);
    registry.CopyInterfaceDefs(name, true, 1, params);
    qel::TQELInterface* intf = registry.FindInterface(name);
    benchmark::DoNotOptimize(intf->GetVersion());
    benchmark::DoNotOptimize(intf->IsMarkedForDeletion());
    benchmark::DoNotOptimize(intf->GetCommandText().size());
    qel::TQELSymbolDefs fields(0);
    registry.CopyInterfaceDefs(name, true, 0, fields);
    benchmark::DoNotOptimize(fields.GetCount() + params.GetCount());
  });
}

void BM_CopyInterfaceDefs(benchmark::State& state) {
  Measure(state, 3, [](qel::TQELInterfaces& registry, const std::string& name) {
    qel::TQELSymbolDefs fields(0);
    registry.CopyInterfaceDefs(name, true, 0, fields);
    benchmark::DoNotOptimize(fields.GetCount());
  });
}

BENCHMARK(BM_GetInterface)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_GetInterfaceAndFields)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CallLookups)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CopyInterfaceDefs)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
