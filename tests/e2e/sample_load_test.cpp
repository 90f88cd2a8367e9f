// The sample under concurrent load on the real broker: 32 clients for a few seconds place
// orders beyond the stock, cancel their own, read, and make calls that fail before any SQL
// runs. Stock never goes below zero, every refused order is refused for its stock, and at
// the end the stock equals the first stock less the acknowledged orders still live, which
// are exactly the orders the database holds. bench/stock_driver runs the same load longer
// and wider against ./run.sh's broker.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/sample_fixture.h"
#include "e2e/sample_load.h"

namespace qel::test {
namespace {

using namespace sample_load;

constexpr auto kRunTime = std::chrono::seconds(6);
constexpr int32_t kCallsPerClient = 3000;

class SampleLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Made());
    broker_.Start();
    ASSERT_TRUE(broker_.Started()) << broker_.Folder().Stderr();
    port_ = broker_.Port();
  }

  SampleBroker broker_;
  int32_t port_ = 0;
};

TEST_F(SampleLoadTest, StockStaysTheFirstStockLessTheLiveOrders) {
  WireClient reader(port_);
  const std::map<int32_t, int32_t> first = Stock(reader);
  ASSERT_EQ(first.size(), 3u);

  constexpr int kClients = 32;
  std::vector<ClientLog> logs(kClients);
  std::vector<std::thread> clients;
  const auto until = std::chrono::steady_clock::now() + kRunTime;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back(RunClient, port_, 1000u + static_cast<uint32_t>(c), until,
                         kCallsPerClient, std::ref(logs[c]));
  for (std::thread& t : clients) t.join();

  int32_t calls = 0;
  for (const ClientLog& log : logs) {
    calls += log.calls;
    EXPECT_EQ(log.unanswered, 0);
    EXPECT_TRUE(log.negative_stock.empty()) << log.negative_stock.front();
    for (const std::string& error : log.unexpected) ADD_FAILURE() << error;
  }
  EXPECT_GE(calls, kClients);

  const std::map<int32_t, int32_t> last = Stock(reader);
  std::map<int32_t, Order> held;
  ASSERT_TRUE(OrdersHeld(reader, held));
  for (const std::string& rule : CheckStock(first, last, held, logs)) ADD_FAILURE() << rule;
}

}  // namespace
}  // namespace qel::test
