// The sample's load, shared by its end-to-end test and the stock driver: clients of the
// binary port (the hand-written client of the tests) that place orders beyond the stock,
// cancel their own, read the products and call "sample.types.echo" with most of its
// parameters left out (they are null), each keeping what was
// acknowledged; and the readings that check stock against the live orders.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "server/wire_client_fixture.h"

namespace qel::test::sample_load {

inline constexpr int kReplyWaitMs = 30000;

inline const std::vector<FieldShape> kPlaceParams = {
    {"CUSTOMER_ID", 'N', 4, 0}, {"PRODUCT_ID", 'N', 4, 0}, {"QTY", 'N', 4, 0}};
inline const std::vector<FieldShape> kIdField = {{"ID", 'N', 4, 0}};
inline const std::vector<FieldShape> kProductFields = {
    {"ID", 'N', 4, 0}, {"NAME", 'A', 60, 0}, {"STOCK", 'N', 4, 0}};
inline const std::vector<FieldShape> kOrderFields = {
    {"ID", 'N', 4, 0}, {"PRODUCT_ID", 'N', 4, 0}, {"QTY", 'N', 4, 0}};

inline RequestSpec MethodRequest(const std::string& method, const std::vector<FieldShape>& params,
                          const Row& row, const std::vector<FieldShape>& result_fields) {
  static std::atomic<int32_t> call_id{1};
  FormShape result;
  result.kind = 0;
  result.fields = result_fields;
  FormShape form;
  form.full_name = method;
  form.fields = params;
  form.rows = {row};
  form.tags.emplace_back("QELRESULT/REQUESTED/1.0", DefinitionsForm(result));
  RequestSpec request;
  request.call_id = call_id++;
  request.method = method;
  request.form = RecordsetForm(form);
  return request;
}

inline int32_t IntAt(const Row& row, size_t index) {
  return row.at(index) ? ReadInt32At(*row[index], 0) : 0;
}

// What one call gave: a reply (its rows, or its error text) or none in time.
struct Answer {
  bool replied = false;
  std::string error;  // empty: a recordset came back
  std::vector<Row> rows;
};

inline Answer Ask(WireClient& client, const RequestSpec& request,
           const std::vector<FieldShape>& result_fields) {
  Answer answer;
  const auto reply = client.Call(request, kReplyWaitMs);
  if (!reply) return answer;
  answer.replied = true;
  if (reply->kind == 2) {
    answer.error = reply->text.empty() ? "(empty error)" : reply->text;
    return answer;
  }
  if (!reply->form) return answer;
  for (int32_t i = 0; i < reply->form->RowCount(); ++i) {
    auto row = DecodeRow(reply->form->RowAt(i), result_fields);
    if (row) answer.rows.push_back(*row);
  }
  return answer;
}

inline RequestSpec Place(int32_t customer, int32_t product, int32_t qty) {
  return MethodRequest("sample.orders.place", kPlaceParams,
                       {IntValue(customer), IntValue(product), IntValue(qty)}, kIdField);
}

inline RequestSpec Cancel(int32_t id) {
  return MethodRequest("sample.orders.cancel", kIdField, {IntValue(id)}, {});
}

inline RequestSpec Products() { return MethodRequest("sample.products.list", {}, {}, kProductFields); }

inline RequestSpec OrdersOf(int32_t customer) {
  return MethodRequest("sample.orders.list", {{"CUSTOMER_ID", 'N', 4, 0}}, {IntValue(customer)},
                       kOrderFields);
}

// "sample.types.echo" with only TXT sent: the nine others are null.
inline RequestSpec EchoWithoutParameters() {
  return MethodRequest("sample.types.echo", {{"TXT", 'A', 40, 0}}, {TextValue("left out")},
                       {{"TXT", 'A', 40, 0}});
}

// Product ID -> stock; empty when the call failed.
inline std::map<int32_t, int32_t> Stock(WireClient& client) {
  std::map<int32_t, int32_t> stock;
  const Answer answer = Ask(client, Products(), kProductFields);
  if (!answer.replied || !answer.error.empty()) return stock;
  for (const Row& row : answer.rows) stock[IntAt(row, 0)] = IntAt(row, 2);
  return stock;
}

struct Order {
  int32_t product = 0;
  int32_t qty = 0;
};

// Everything one client saw.
struct ClientLog {
  std::map<int32_t, Order> live;  // acknowledged orders not cancelled, by ID
  std::set<int32_t> uncertain;    // orders whose cancelling went unanswered
  int32_t calls = 0;
  int32_t unanswered = 0;
  int32_t unanswered_orders = 0;  // orders placed without an answer: made or not
  std::vector<std::string> negative_stock;
  std::vector<std::string> unexpected;  // errors other than the ones each call may give
};

inline void RunClient(int32_t port, uint32_t seed, std::chrono::steady_clock::time_point until,
                      int32_t max_calls, ClientLog& log) {
  std::mt19937 random(seed);
  auto connection = std::make_unique<WireClient>(port);
  // A call left unanswered leaves its connection out of step: the next call takes a new one.
  auto ask = [&](const RequestSpec& request, const std::vector<FieldShape>& fields) {
    Answer answer = Ask(*connection, request, fields);
    if (!answer.replied) {
      ++log.unanswered;
      connection = std::make_unique<WireClient>(port);
    }
    return answer;
  };
  auto roll = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  for (int32_t i = 0; i < max_calls && std::chrono::steady_clock::now() < until; ++i) {
    ++log.calls;
    const int kind = roll(10);
    if (kind < 4) {
      // Products 1 and 3 start with 10 and 2: most of these orders go beyond the stock.
      const int32_t product = roll(2) == 0 ? 1 : 3;
      const int32_t qty = 1 + roll(3);
      const Answer answer = ask(Place(1 + roll(3), product, qty), kIdField);
      if (!answer.replied) {
        ++log.unanswered_orders;
      } else if (answer.error.empty()) {
        if (answer.rows.empty()) {
          log.unexpected.push_back("an order answered without its ID");
        } else {
          log.live[IntAt(answer.rows[0], 0)] = {product, qty};
        }
      } else if (answer.error.find("Not enough stock") == std::string::npos) {
        log.unexpected.push_back(answer.error);
      }
    } else if (kind < 6 && !log.live.empty()) {
      auto it = log.live.begin();
      std::advance(it, roll(static_cast<int>(log.live.size())));
      const Answer answer = ask(Cancel(it->first), {});
      if (!answer.replied) {
        log.uncertain.insert(it->first);
        log.live.erase(it);
      } else if (answer.error.empty()) {
        log.live.erase(it);
      } else {
        log.unexpected.push_back(answer.error);
      }
    } else if (kind < 8) {
      const Answer answer = ask(Products(), kProductFields);
      if (!answer.replied) {
      } else if (!answer.error.empty()) {
        log.unexpected.push_back(answer.error);
      } else {
        for (const Row& row : answer.rows)
          if (IntAt(row, 2) < 0)
            log.negative_stock.push_back("product " + std::to_string(IntAt(row, 0)) + " at " +
                                         std::to_string(IntAt(row, 2)));
      }
    } else {
      // The parameters left out are null: the echo answers.
      const Answer answer = ask(EchoWithoutParameters(), {{"TXT", 'A', 40, 0}});
      if (answer.replied && !answer.error.empty())
        log.unexpected.push_back("echo without its parameters: " + answer.error);
    }
  }
}

// The orders of the three sample customers that the load made (keys from 1000: the seed
// rows aside), by ID; false when a reading failed.
inline bool OrdersHeld(WireClient& client, std::map<int32_t, Order>& held) {
  for (int32_t customer = 1; customer <= 3; ++customer) {
    const Answer answer = Ask(client, OrdersOf(customer), kOrderFields);
    if (!answer.replied || !answer.error.empty()) return false;
    for (const Row& row : answer.rows)
      if (IntAt(row, 0) >= 1000) held[IntAt(row, 0)] = {IntAt(row, 1), IntAt(row, 2)};
  }
  return true;
}

// What the clients' logs and the database say together: the orders the database holds
// are the acknowledged live ones, plus at most those whose answer never came; the stock is
// the first stock less the orders held. Each broken rule is one line.
inline std::vector<std::string> CheckStock(const std::map<int32_t, int32_t>& first,
                                           const std::map<int32_t, int32_t>& last,
                                           const std::map<int32_t, Order>& held,
                                           const std::vector<ClientLog>& logs) {
  std::vector<std::string> broken;
  std::map<int32_t, Order> live;
  std::set<int32_t> uncertain;
  int32_t unanswered_orders = 0;
  for (const ClientLog& log : logs) {
    live.insert(log.live.begin(), log.live.end());
    uncertain.insert(log.uncertain.begin(), log.uncertain.end());
    unanswered_orders += log.unanswered_orders;
  }
  for (const auto& [id, order] : live) {
    const auto found = held.find(id);
    if (found == held.end()) {
      broken.push_back("order " + std::to_string(id) + " acknowledged but not in the database");
    } else if (found->second.product != order.product || found->second.qty != order.qty) {
      broken.push_back("order " + std::to_string(id) + " held with another product or quantity");
    }
  }
  int32_t unexplained = 0;
  for (const auto& [id, order] : held)
    if (live.count(id) == 0 && uncertain.count(id) == 0) ++unexplained;
  if (unexplained > unanswered_orders)
    broken.push_back(std::to_string(unexplained) + " orders in the database that no answer made (" +
                     std::to_string(unanswered_orders) + " went unanswered)");
  std::map<int32_t, int32_t> expected = first;
  for (const auto& [id, order] : held) expected[order.product] -= order.qty;
  for (const auto& [product, stock] : expected) {
    const auto found = last.find(product);
    const int32_t now = found == last.end() ? -1 : found->second;
    if (now != stock)
      broken.push_back("product " + std::to_string(product) + " at " + std::to_string(now) +
                       ", the orders held leave " + std::to_string(stock));
    if (now < 0) broken.push_back("product " + std::to_string(product) + " below zero");
  }
  return broken;
}

}  // namespace qel::test::sample_load
