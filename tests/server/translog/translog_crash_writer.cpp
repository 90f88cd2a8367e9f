// A process that writes the transaction log from many threads until it is killed, for the
// crash test: translog_crash_writer <base .tlg> <threads> <writes per thread> <first writer>.
// Each thread (writer first + t) updates orders 0-5 in turn (so threads share keys) as one
// of four users; once a write has returned, its line "<writer> <sequence> <order>" goes to
// standard output with one write, so the test knows every acknowledged record.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "recordset/date_time.h"
#include "recordset/recordset.h"
#include "recordset/symbol_defs.h"
#include "server/translog/transaction_log.h"

namespace {

std::unique_ptr<qel::TqelRecordset> Update(int32_t order, int32_t writer, int32_t sequence) {
  auto defs = std::make_unique<qel::TQELSymbolDefs>();
  const struct {
    const char* name;
    char letter;
  } fields[] = {{"ID", '+'}, {"WRITER", 'N'}, {"SEQ", 'N'}};
  for (const auto& field : fields) {
    qel::TQELSymbolDef& def = defs->AddSymbol(field.name);
    def.SetFormat(field.letter);
    def.SetSize(4);
  }
  auto params = std::make_unique<qel::TqelRecordset>(qel::TStructureKind::kParameters);
  params->SetFieldDefs(std::move(defs));
  params->SetName("shop.orders.update");
  params->AppendValues({qel::Variant(order), qel::Variant(writer), qel::Variant(sequence)});
  params->First();
  return params;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: translog_crash_writer <base .tlg> <threads> <writes per thread> <first writer>\n");
    return 2;
  }
  const int threads = std::atoi(argv[2]);
  const int writes = std::atoi(argv[3]);
  const int first_writer = std::atoi(argv[4]);
  qel::TqelTransactionLog log(argv[1]);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      const int writer = first_writer + t;
      for (int i = 0; i < writes; ++i) {
        const int order = (t + i) % 6;
        auto params = Update(order, writer, i);
        try {
          log.Write("user" + std::to_string(writer % 4), "root", *params, nullptr, 2, qel::EncodeDate(2026, 3, 10));
        } catch (const std::exception& error) {
          std::fprintf(stderr, "write failed: %s\n", error.what());
          std::_Exit(3);
        }
        const std::string line = std::to_string(writer) + " " + std::to_string(i) + " " + std::to_string(order) + "\n";
        if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(4);
      }
    });
  }
  for (std::thread& thread : running) thread.join();
  return 0;
}
