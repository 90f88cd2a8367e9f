// Interface look-ups per second in the contract repository: a library of 1,000
// interfaces (10 objects of 100 methods, three fields each), names asked in mixed case,
// from 1 and from 8 threads. Every look-up goes through the registry lock, as the
// request pipeline's do; the second benchmark also touches the fields, as a call does.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "contract/interface_registry.h"
#include "contract/library_writer.h"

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

void BM_GetInterface(benchmark::State& state) {
  Repository& repository = Shared();
  const std::vector<std::string>& names = repository.Names();
  std::size_t next = static_cast<std::size_t>(state.thread_index()) * 131 % names.size();
  for (auto _ : state) {
    benchmark::DoNotOptimize(&repository.Registry().GetInterface(names[next]));
    if (++next == names.size()) next = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_GetInterfaceAndFields(benchmark::State& state) {
  Repository& repository = Shared();
  const std::vector<std::string>& names = repository.Names();
  std::size_t next = static_cast<std::size_t>(state.thread_index()) * 131 % names.size();
  for (auto _ : state) {
    qel::TQELInterfaces& registry = repository.Registry();
    registry.Lock();
    benchmark::DoNotOptimize(registry.GetInterface(names[next]).GetFields().GetCount());
    registry.Unlock();
    if (++next == names.size()) next = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_GetInterface)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_GetInterfaceAndFields)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
