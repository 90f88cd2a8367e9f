// Bags and definition sets written and read per second: every recordset carries a tag bag and
// its field definitions in its stream form, and every event message is a variant tag bag, so
// these forms are on the path of each request and reply.
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/byte_stream.h"
#include "recordset/symbol_defs.h"
#include "recordset/tag_bag.h"
#include "recordset/variant_tag_bag.h"

namespace {

using qel::TMemoryStream;

// Tags like those of a request: "QELREQUEST/..." names with short values.
qel::TqelTagBag MakeTagBag(int count) {
  qel::TqelTagBag bag;
  for (int i = 0; i < count; ++i) {
    bag.SetTag("QELREQUEST/TAG" + std::to_string(i * 37) + "/1.0", "value " + std::to_string(i));
  }
  return bag;
}

// Event arguments: integers, doubles, strings and Booleans in turn.
qel::TqelVariantTagBag MakeVariantBag(int count) {
  qel::TqelVariantTagBag bag;
  for (int i = 0; i < count; ++i) {
    const std::string name = "arg" + std::to_string(i);
    switch (i % 4) {
      case 0:
        bag.SetValue(name, qel::Variant(i));
        break;
      case 1:
        bag.SetValue(name, qel::Variant(i * 0.5));
        break;
      case 2:
        bag.SetValue(name, qel::Variant("text of argument " + std::to_string(i)));
        break;
      default:
        bag.SetValue(name, qel::Variant(i % 8 == 3));
    }
  }
  return bag;
}

// A result structure: fields of every type in a few groups, with captions and masks.
void FillDefs(qel::TQELSymbolDefs& defs, int count) {
  static const char kTypes[] = {'A', 'N', 'D', 'M', 'B', 'H'};
  defs.SetLibraryName("vendas");
  defs.SetFullName("pedido.ler");
  for (int i = 0; i < count; ++i) {
    qel::TQELSymbolDef& def = defs.AddSymbol("CAMPO_" + std::to_string(i));
    def.SetFormat(kTypes[i % 6]);
    def.SetSize(static_cast<uint16_t>(10 + i % 50));
    def.SetGroupName("Grupo " + std::to_string(i % 5));
    def.SetStoredCaption("Campo " + std::to_string(i));
    def.SetMask(i % 3 == 0 ? "#,##0.00" : "");
    def.SetOrder(static_cast<uint16_t>(i));
  }
}

void ReportBytes(benchmark::State& state, int64_t form_size) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * form_size);
}

// Both bag kinds save and load through the same calls.
template <typename Bag>
void WriteBag(benchmark::State& state, const Bag& bag) {
  TMemoryStream stream;
  for (auto _ : state) {
    stream.Clear();
    bag.SaveToStream(stream);
    benchmark::DoNotOptimize(stream.Memory());
  }
  ReportBytes(state, stream.Size());
}

template <typename Bag>
void ReadBag(benchmark::State& state, const Bag& source) {
  TMemoryStream stream;
  source.SaveToStream(stream);
  Bag bag;
  for (auto _ : state) {
    stream.SetPosition(0);
    bag.LoadFromStream(stream);
    benchmark::DoNotOptimize(bag);
  }
  ReportBytes(state, stream.Size());
}

void BM_TagBagWrite(benchmark::State& state) {
  WriteBag(state, MakeTagBag(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_TagBagWrite)->Arg(8)->Arg(64);

void BM_TagBagRead(benchmark::State& state) {
  ReadBag(state, MakeTagBag(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_TagBagRead)->Arg(8)->Arg(64);

void BM_VariantTagBagWrite(benchmark::State& state) {
  WriteBag(state, MakeVariantBag(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_VariantTagBagWrite)->Arg(8)->Arg(64);

void BM_VariantTagBagRead(benchmark::State& state) {
  ReadBag(state, MakeVariantBag(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_VariantTagBagRead)->Arg(8)->Arg(64);

// range(0): definitions; range(1): mode (0 full with groups, 1 compact).
void BM_SymbolDefsWrite(benchmark::State& state) {
  qel::TQELSymbolDefs defs;
  FillDefs(defs, static_cast<int>(state.range(0)));
  const auto mode = static_cast<uint8_t>(state.range(1));
  TMemoryStream stream;
  for (auto _ : state) {
    stream.Clear();
    defs.SaveToStream(stream, mode, mode == 0, 2);
    benchmark::DoNotOptimize(stream.Memory());
  }
  ReportBytes(state, stream.Size());
}
BENCHMARK(BM_SymbolDefsWrite)->Args({20, 0})->Args({20, 1})->Args({200, 0})->Args({200, 1});

void BM_SymbolDefsRead(benchmark::State& state) {
  qel::TQELSymbolDefs source;
  FillDefs(source, static_cast<int>(state.range(0)));
  const auto mode = static_cast<uint8_t>(state.range(1));
  TMemoryStream stream;
  source.SaveToStream(stream, mode, mode == 0, 2);
  qel::TQELSymbolDefs defs;
  for (auto _ : state) {
    stream.SetPosition(0);
    benchmark::DoNotOptimize(defs.LoadFromStream(stream, true, mode == 0, 2));
  }
  ReportBytes(state, stream.Size());
}
BENCHMARK(BM_SymbolDefsRead)->Args({20, 0})->Args({20, 1})->Args({200, 0})->Args({200, 1});

}  // namespace
