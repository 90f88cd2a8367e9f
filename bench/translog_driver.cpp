// Load driver of the transaction log: what recording one call costs beside its floor, and
// how many calls per second 64 concurrent callers make with recording on and off.
// - "floor": the same bytes a record takes (data block, record, the index's write-ahead
//   log and pages) appended to plain files with the same fsyncs in the same order, one
//   caller at a time, as recording serializes them per part;
// - "log": TqelTransactionLog::Write of an order's parameter row and result.
// With 64 callers each call builds and saves its recordsets; recording on adds Write, off
// stops there. Every scenario is bounded in calls and in time.
//
//   translog_driver [calls per scenario, default 300] [seconds per scenario, default 20]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/byte_stream.h"
#include "recordset/date_time.h"
#include "recordset/recordset.h"
#include "recordset/symbol_defs.h"
#include "server/translog/transaction_log.h"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<TqelRecordset> OrderParams(int32_t id, int32_t qty) {
  auto defs = std::make_unique<TQELSymbolDefs>();
  for (const char* name : {"ID", "CUSTOMER_ID", "PRODUCT_ID", "QTY"}) {
    TQELSymbolDef& def = defs->AddSymbol(name);
    def.SetFormat(std::string(name) == "ID" ? '+' : 'N');
    def.SetSize(4);
  }
  auto params = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
  params->SetFieldDefs(std::move(defs));
  params->SetName("sample.orders.update");
  params->AppendValues({Variant(id), Variant(int32_t{3}), Variant(int32_t{2}), Variant(qty)});
  params->First();
  return params;
}

struct Figures {
  int64_t calls = 0;
  double seconds = 0;
  double PerSecond() const { return seconds > 0 ? static_cast<double>(calls) / seconds : 0; }
};

template <class Call>
Figures Run(int threads, int64_t calls, double limit_seconds, Call call) {
  std::atomic<int64_t> next{0};
  const Clock::time_point start = Clock::now();
  const Clock::time_point stop = start + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(limit_seconds));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int64_t i; (i = next.fetch_add(1)) < calls && Clock::now() < stop;) call(t, i);
    });
  }
  for (std::thread& thread : pool) thread.join();
  Figures figures;
  figures.calls = std::min<int64_t>(next.load(), calls);
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return figures;
}

void Append(int fd, const std::string& bytes) {
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  using namespace qel;
  const int64_t calls = argc > 1 ? std::atoll(argv[1]) : 300;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 20;
  char pattern[] = "/tmp/qel_translog_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string folder = pattern;

  // The bytes of one typical record, as Write makes them.
  auto params = OrderParams(1, 1);
  TMemoryStream block;
  params->SaveToStream(block, 17);
  TTransactionRec record;
  record.user_name = "lojista";
  record.user_group = "root\\loja";
  record.method = "sample.orders.update";
  const std::string data = block.ToString();
  const std::string record_bytes = EncodeTransactionRec(record);
  // One commit of the index: header and one leaf page to the log, the page and header to
  // the tree.
  const std::string log_bytes(4096 * 2 + 8, 'w');

  Figures floor;
  {
    const auto open = [&](const char* name) {
      return ::open((folder + "/" + name).c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
    };
    const int dat = open("floor.dat");
    const int tlg = open("floor.tlg");
    const int wal = ::open((folder + "/floor.wal").c_str(), O_RDWR | O_CREAT, 0600);
    const int idx = ::open((folder + "/floor.idx").c_str(), O_RDWR | O_CREAT, 0600);
    floor = Run(1, calls, seconds, [&](int, int64_t) {
      Append(dat, data);
      ::fdatasync(dat);
      Append(tlg, record_bytes);
      ::fdatasync(tlg);
      if (::pwrite(wal, log_bytes.data(), log_bytes.size(), 0) < 0) std::abort();
      ::fdatasync(wal);
      if (::pwrite(idx, log_bytes.data(), 8192, 0) < 0) std::abort();
      ::fdatasync(idx);
      if (::ftruncate(wal, 0) != 0) std::abort();
    });
    for (const int fd : {dat, tlg, wal, idx}) ::close(fd);
  }

  Figures single;
  Figures on64;
  Figures off64;
  {
    TqelTransactionLog log(folder + "/translog/translog.tlg");
    const TDateTime when = Now();
    single = Run(1, calls, seconds, [&](int, int64_t i) {
      auto row = OrderParams(static_cast<int32_t>(i % 500), static_cast<int32_t>(i));
      log.Write("lojista", "root\\loja", *row, nullptr, 2, when);
    });
    on64 = Run(64, calls, seconds, [&](int t, int64_t i) {
      auto row = OrderParams(static_cast<int32_t>(t * 100000 + i), 1);
      TMemoryStream form;
      row->SaveToStream(form, 0);
      log.Write("user" + std::to_string(t), "root\\loja", *row, nullptr, 2, when);
    });
  }
  off64 = Run(64, calls * 20, seconds, [&](int t, int64_t i) {
    auto row = OrderParams(static_cast<int32_t>(t * 100000 + i), 1);
    TMemoryStream form;
    row->SaveToStream(form, 0);
  });
  TransactionLogIndexes().ReleaseUnused();
  TransactionLogFiles().ReleaseUnused();
  TransactionLogData().ReleaseUnused();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);

  std::printf("floor (same bytes, same fsyncs)  %10.1f calls/s\n", floor.PerSecond());
  std::printf("log, 1 caller                    %10.1f calls/s   ratio to floor %.2f\n", single.PerSecond(),
              floor.PerSecond() > 0 ? single.PerSecond() / floor.PerSecond() : 0);
  std::printf("64 callers, recording on         %10.1f calls/s\n", on64.PerSecond());
  std::printf("64 callers, recording off        %10.1f calls/s   on/off %.4f\n", off64.PerSecond(),
              off64.PerSecond() > 0 ? on64.PerSecond() / off64.PerSecond() : 0);
  return 0;
}
