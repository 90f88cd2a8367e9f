// Every road into the sample's broker at once, for the checks that a logged-in caller stays
// logged in whatever the other roads do: connections of the binary port that log in once
// and keep calling (a script method under the user's row filter, a JavaScript method), a
// client that names a new workstation on every call, a login/logout loop on the binary port
// and one over HTTP, HTTP callers with a session and with Basic credentials, and queries of
// the sample's universe. Each road runs on a thread of its own until the time is up or
// its calls are spent; the tally counts what a logged-in caller must never be answered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/curl_client.h"
#include "e2e/sample_load.h"

namespace qel::test::mixed_load {

using Clock = std::chrono::steady_clock;
using sample_load::Answer;
using sample_load::Ask;
using sample_load::MethodRequest;

// Where the load goes and as whom. The user's row filter keeps `own_city`.
struct Target {
  int32_t port = 0;
  int32_t http_port = 0;
  std::string folder;  // for curl's reply files
  std::string user;
  std::string password;
  std::string own_city;
  Clock::time_point until;
  int32_t max_calls = 0;  // per road
};

struct Tally {
  std::atomic<int64_t> calls{0};
  // Answers that a logged-in caller must never get: "login required" (401 over HTTP),
  // and rows outside the user's row filter (the call ran without the login).
  std::atomic<int64_t> login_required{0};
  std::atomic<int64_t> unfiltered{0};
  std::atomic<int64_t> other_failures{0};
  std::mutex lock;
  std::vector<std::string> examples;  // the first few texts of each kind

  void Count(std::atomic<int64_t>& counter, const std::string& text) {
    ++counter;
    std::lock_guard guard(lock);
    if (examples.size() < 20) examples.push_back(text);
  }
};

inline const std::vector<FieldShape> kCustomerFields = {
    {"ID", 'N', 4, 0}, {"NAME", 'A', 60, 0}, {"CITY", 'A', 40, 0}};
inline const std::vector<FieldShape> kLoginFields = {
    {"USERNAME", 'A', 255, 0}, {"GROUPNAME", 'A', 255, 0}, {"TICKET", 'A', 255, 0}};
inline const std::vector<FieldShape> kEchoFields = {{"TEXT", 'A', 60, 0}, {"PID", 'N', 4, 0}};

inline std::string TextAt(const Row& row, size_t index) {
  return index < row.size() && row[index] && row[index]->size() >= 4 ? row[index]->substr(4) : std::string();
}

inline RequestSpec WithContext(RequestSpec request,
                               const std::vector<std::pair<std::string, std::string>>& tags) {
  request.context = TagBagForm(tags);
  return request;
}

// The ticket of a login on the connection under the workstation id; "" when refused.
inline std::string LogIn(WireClient& client, const Target& target, const std::string& workstation,
                         std::string& error) {
  const Answer answer =
      Ask(client,
          WithContext(MethodRequest("qelsystem.users.login", {{"username", 'A', 60, 0}, {"password", 'A', 60, 0}},
                                    {TextValue(target.user), TextValue(target.password)}, kLoginFields),
                      {{"client_wsid", workstation}}),
          kLoginFields);
  error = !answer.replied ? "no answer" : answer.error;
  if (!error.empty() || answer.rows.empty()) return {};
  return TextAt(answer.rows[0], 2);
}

// One call of the customer list as the logged-in caller, checked: answered, not refused
// for want of a login, and only the user's rows.
inline void ListAsLoggedIn(WireClient& client, const Target& target,
                           const std::vector<std::pair<std::string, std::string>>& context,
                           Tally& tally) {
  ++tally.calls;
  const Answer answer = Ask(
      client, WithContext(MethodRequest("sample.customers.list", {{"CITY", 'A', 40, 0}}, {std::nullopt}, kCustomerFields),
                          context),
      kCustomerFields);
  if (!answer.replied) return tally.Count(tally.other_failures, "customer list unanswered");
  if (answer.error.find("fazer login") != std::string::npos)
    return tally.Count(tally.login_required, "binary: " + answer.error);
  if (!answer.error.empty()) return tally.Count(tally.other_failures, "binary: " + answer.error);
  for (const Row& row : answer.rows)
    if (TextAt(row, 2) != target.own_city)
      return tally.Count(tally.unfiltered, "binary: a customer of " + TextAt(row, 2));
}

// A connection that logs in once and keeps calling: the customer list, and every fourth
// call a JavaScript method.
inline void LoggedInConnection(const Target& target, int index, Tally& tally) {
  const std::string workstation = "mixed-connection-" + std::to_string(index);
  auto client = std::make_unique<WireClient>(target.port);
  std::string error;
  const std::string ticket = LogIn(*client, target, workstation, error);
  if (ticket.empty()) return tally.Count(tally.other_failures, "login of " + workstation + ": " + error);
  const std::vector<std::pair<std::string, std::string>> context = {{"client_wsid", workstation},
                                                                     {"castelwyne_ticket", ticket}};
  for (int32_t i = 0; i < target.max_calls && Clock::now() < target.until; ++i) {
    if (i % 4 == 3) {
      ++tally.calls;
      const Answer echo = Ask(*client,
                              WithContext(MethodRequest("sample.jsdemo.echo", {{"TEXT", 'A', 60, 0}, {"DELAY_MS", 'N', 4, 0}},
                                                        {TextValue("mixed"), IntValue(0)}, kEchoFields),
                                          context),
                              kEchoFields);
      if (!echo.replied || !echo.error.empty())
        tally.Count(echo.error.find("fazer login") != std::string::npos ? tally.login_required : tally.other_failures,
                    "JavaScript: " + (echo.replied ? echo.error : std::string("unanswered")));
    } else {
      ListAsLoggedIn(*client, target, context, tally);
    }
  }
}

// A client that names a new workstation on every call: a new session each time.
inline void NewWorkstationEachCall(const Target& target, int index, Tally& tally) {
  WireClient client(target.port);
  for (int32_t i = 0; i < target.max_calls && Clock::now() < target.until; ++i) {
    ++tally.calls;
    const Answer answer = Ask(
        client,
        WithContext(sample_load::Products(), {{"client_wsid", "mixed-passing-" + std::to_string(index) + "-" + std::to_string(i)}}),
        sample_load::kProductFields);
    if (!answer.replied || !answer.error.empty())
      tally.Count(tally.other_failures, "anonymous: " + (answer.replied ? answer.error : std::string("unanswered")));
  }
}

// Logs in on a new workstation, calls once, then logs out (every other round) or leaves
// the session behind, as a client that ends without a logout.
inline void BinaryLoginLoop(const Target& target, int index, Tally& tally) {
  WireClient client(target.port);
  for (int32_t i = 0; i < target.max_calls && Clock::now() < target.until; ++i) {
    const std::string workstation = "mixed-loop-" + std::to_string(index) + "-" + std::to_string(i);
    std::string error;
    const std::string ticket = LogIn(client, target, workstation, error);
    if (ticket.empty()) {
      tally.Count(tally.other_failures, "login loop: " + error);
      continue;
    }
    const std::vector<std::pair<std::string, std::string>> context = {{"client_wsid", workstation},
                                                                       {"castelwyne_ticket", ticket}};
    ListAsLoggedIn(client, target, context, tally);
    if (i % 2 == 0) {
      const Answer out = Ask(client, WithContext(MethodRequest("qelsystem.sessions.cancel", {}, {}, {}), context), {});
      if (!out.replied || !out.error.empty())
        tally.Count(tally.other_failures, "logout: " + (out.replied ? out.error : std::string("unanswered")));
    }
  }
}

inline HttpReply Http(const Target& target, const std::string& file, const std::string& path,
                      const std::vector<std::string>& arguments) {
  return RunCurl(target.folder + "/" + file, "http://127.0.0.1:" + std::to_string(target.http_port) + path, arguments);
}

// One HTTP call of the customer list by a caller logged in (a session, or Basic
// credentials), checked as on the binary port.
inline void ListOverHttp(const Target& target, const std::string& file, const std::vector<std::string>& credentials,
                         Tally& tally) {
  ++tally.calls;
  const HttpReply reply = Http(target, file, "/api/sample/customers/list?$format=json", credentials);
  if (reply.status == 401) return tally.Count(tally.login_required, "HTTP 401: " + reply.body.substr(0, 300));
  if (reply.status != 200)
    return tally.Count(tally.other_failures, "HTTP " + std::to_string(reply.status) + ": " + reply.body.substr(0, 300));
  if (reply.body.find(target.own_city) == std::string::npos || reply.body.find("Lisboa") != std::string::npos)
    tally.Count(tally.unfiltered, "HTTP: " + reply.body.substr(0, 300));
}

inline std::string HttpSession(const Target& target, const std::string& file) {
  return LoginSession([&](const std::string& path,
                          const std::vector<std::string>& arguments) { return Http(target, file, path, arguments); },
                      target.user + "/" + target.password);
}

// An HTTP caller with a session of its own (`basic`: Basic credentials on every request
// instead, each request a session of its own).
inline void HttpCaller(const Target& target, int index, bool basic, Tally& tally) {
  const std::string file = "mixed-http-" + std::to_string(index);
  std::vector<std::string> credentials = {"-u", target.user + ":" + target.password};
  if (!basic) {
    const std::string session = HttpSession(target, file);
    if (session.empty()) return tally.Count(tally.other_failures, "HTTP login failed");
    credentials = {"-H", "QEL-Session: " + session};
  }
  for (int32_t i = 0; i < target.max_calls && Clock::now() < target.until; ++i)
    ListOverHttp(target, file, credentials, tally);
}

// Queries of the sample's universe with a session of their own.
inline void UniverseCaller(const Target& target, int index, Tally& tally) {
  const std::string file = "mixed-universe-" + std::to_string(index);
  const std::string session = HttpSession(target, file);
  if (session.empty()) return tally.Count(tally.other_failures, "universe login failed");
  for (int32_t i = 0; i < target.max_calls && Clock::now() < target.until; ++i) {
    ++tally.calls;
    const HttpReply reply = Http(target, file, "/api/sample/customers?$format=json&$select=name,city",
                                 {"-H", "QEL-Session: " + session});
    if (reply.status == 401) tally.Count(tally.login_required, "universe 401: " + reply.body.substr(0, 300));
    else if (reply.status != 200)
      tally.Count(tally.other_failures, "universe " + std::to_string(reply.status) + ": " + reply.body.substr(0, 300));
  }
}

// Logs in over HTTP, calls once and logs out.
inline void HttpLoginLoop(const Target& target, int index, Tally& tally) {
  const std::string file = "mixed-http-loop-" + std::to_string(index);
  for (int32_t i = 0; i < target.max_calls && Clock::now() < target.until; ++i) {
    const std::string session = HttpSession(target, file);
    if (session.empty()) {
      tally.Count(tally.other_failures, "HTTP login loop: login failed");
      continue;
    }
    ListOverHttp(target, file, {"-H", "QEL-Session: " + session}, tally);
    Http(target, file, "/api/logout", {"-H", "QEL-Session: " + session});
  }
}

// The roads' threads, run to their end.
struct Roads {
  int logged_in_connections = 8;
  int passing_workstations = 1;
  int binary_login_loops = 1;
  int http_sessions = 2;
  int http_basic = 2;
  int universe = 2;
  int http_login_loops = 1;
};

inline void Run(const Target& target, const Roads& roads, Tally& tally) {
  std::vector<std::thread> threads;
  const auto start = [&](int count, const std::function<void(int)>& road) {
    for (int i = 0; i < count; ++i) threads.emplace_back(road, i);
  };
  start(roads.logged_in_connections, [&](int i) { LoggedInConnection(target, i, tally); });
  start(roads.passing_workstations, [&](int i) { NewWorkstationEachCall(target, i, tally); });
  start(roads.binary_login_loops, [&](int i) { BinaryLoginLoop(target, i, tally); });
  start(roads.http_sessions, [&](int i) { HttpCaller(target, i, false, tally); });
  start(roads.http_basic, [&](int i) { HttpCaller(target, 100 + i, true, tally); });
  start(roads.universe, [&](int i) { UniverseCaller(target, i, tally); });
  start(roads.http_login_loops, [&](int i) { HttpLoginLoop(target, i, tally); });
  for (std::thread& thread : threads) thread.join();
}

}  // namespace qel::test::mixed_load
