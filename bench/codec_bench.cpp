// Speed of the block codec on the package protocol's 10240-byte chunks, for text-like
// content (what recordsets mostly carry) and for random bytes (stored blocks).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "foundation/block_codec.h"

namespace {

constexpr std::size_t kChunk = 10240;

std::string TextLikeChunk() {
  static const char* const kWords[] = {"CLIENTE", "codigo", "nome",      "valor", "2024-01-31",
                                       " ",       ";",      "12345.67",  "\r\n",  "Rua das Flores",
                                       "SP",      "0000",   "observacao"};
  // The fixed seed makes each run draw the same words, so figures from different runs are for
  // identical input.
  std::mt19937 random(42);
  std::string text;
  while (text.size() < kChunk) text += kWords[random() % std::size(kWords)];
  // The last word usually overshoots; the cut makes the length exactly kChunk, which the byte
  // counts and the decompressed size rely on.
  text.resize(kChunk);
  return text;
}

std::string RandomChunk() {
  std::mt19937 random(43);
  std::string text(kChunk, '\0');
  // Each draw gives 32 bits and the cast keeps the low eight, one draw per byte.
  for (char& c : text) c = static_cast<char>(random());
  return text;
}

void Compress(benchmark::State& state, const std::string& chunk) {
  // Built outside the loop and reused, so its construction is not timed.
  qel::TBlockCompressor compressor;
  for (auto _ : state) benchmark::DoNotOptimize(compressor.Compress(chunk).size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
}

void Decompress(benchmark::State& state, const std::string& chunk) {
  // Compressed once before the loop, so that only decompression is timed.
  const std::string block = qel::CompressBlock(chunk);
  qel::TBlockDecompressor decompressor;
  for (auto _ : state) benchmark::DoNotOptimize(decompressor.Decompress(block, kChunk).size());
  // Counts the bytes that come out, not block.size(), so the rate compares directly with Compress:
  // 1000 iterations count as 10240000 bytes however small the block is.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
}

void BM_CompressText(benchmark::State& state) {
  Compress(state, TextLikeChunk());
}
void BM_CompressRandom(benchmark::State& state) {
  Compress(state, RandomChunk());
}
void BM_DecompressText(benchmark::State& state) {
  Decompress(state, TextLikeChunk());
}
void BM_DecompressRandom(benchmark::State& state) {
  Decompress(state, RandomChunk());
}

BENCHMARK(BM_CompressText);
BENCHMARK(BM_CompressRandom);
BENCHMARK(BM_DecompressText);
BENCHMARK(BM_DecompressRandom);

}  // namespace
