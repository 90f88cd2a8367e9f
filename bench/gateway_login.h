// What the drivers of the gateway's logged-in roads share: the sample's users made by
// qelmkusers, and an administrator's login through the gateway. Header-only; needs
// QEL_MKUSERS_PROGRAM and QEL_SAMPLE_METHODS from bench/CMakeLists.txt.
#pragma once

#include <cstdlib>
#include <string>

#include "http_client.h"
#include "sample_broker.h"

namespace qel::bench {

// The sample's users (qelmkusers) and the administrator's password, empty when not made.
inline std::string MakeUsers(const SampleFolder& folder) {
  const fs::path users = folder.Path() / "sample_users.txt";
  const std::string command = std::string("'") + QEL_MKUSERS_PROGRAM + "' '" + folder.Database() +
                              "' '" + users.string() + "' '" + QEL_SAMPLE_METHODS + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  const std::string text = ReadText(users);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    if (line.rfind("admin=", 0) == 0) return line.substr(6);
  }
  return {};
}

// The session of an administrator's login through the gateway, empty when it failed.
inline std::string LogIn(int32_t http_port, const std::string& password) {
  HttpClient client(http_port);
  std::string body;
  if (!client.Get("/api/login", &body, "QEL-Authorization: admin/" + password + "\r\n")) return {};
  const size_t at = body.find("\"session\":\"");
  if (at == std::string::npos) return {};
  return body.substr(at + 11, body.find('"', at + 11) - at - 11);
}

// Logs the administrator in, trying for up to 30 s while the broker runs; empty when it
// never succeeded.
inline std::string LogInOnceUp(TProcess& broker, int32_t http_port, const std::string& password) {
  std::string session;
  for (int i = 0; i < 300 && broker.IsRunning() && session.empty(); ++i) {
    session = LogIn(http_port, password);
    if (session.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return session;
}

}  // namespace qel::bench
