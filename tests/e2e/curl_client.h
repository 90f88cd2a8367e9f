// curl against the broker's HTTP port, as a browser's script reaches it: each reply's
// status, headers and body, and the login that opens a session.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/temp_folder.h"

namespace qel::test {

using testing::ShellQuoted;

struct HttpReply {
  int status = 0;
  std::string headers;
  std::string body;
  // curl's own exit code: 0 when a reply came, 7 when nothing listened on the port, 52
  // for a connection closed without a reply, 56 for one reset under the request.
  int curl_exit = -1;
};

// curl with the arguments; the reply's head and body are kept in <file_base>.head/.body.
inline HttpReply RunCurl(const std::string& file_base, const std::string& url,
                         const std::vector<std::string>& arguments) {
  std::string command = "curl -s --max-time 20 -o " + ShellQuoted(file_base + ".body") + " -D " +
                        ShellQuoted(file_base + ".head") + " -w '%{http_code}'";
  for (const std::string& argument : arguments) command += " " + ShellQuoted(argument);
  command += " " + ShellQuoted(url);
  HttpReply reply;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return reply;
  char buffer[64] = {};
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  const int ended = ::pclose(pipe);
  if (ended != -1 && WIFEXITED(ended)) reply.curl_exit = WEXITSTATUS(ended);
  reply.status = std::atoi(std::string(buffer, n).c_str());
  reply.headers = testing::ReadFile(file_base + ".head");
  reply.body = testing::ReadFile(file_base + ".body");
  return reply;
}

// The session a login through `curl(path, arguments)` answers, or "". Failed logins slow
// further ones from the same address: waits (bounded) for that. A login that got no reply
// in curl's time (a loaded machine, where a worker process loads the security library
// first) is asked again, at most twice.
template <class Curl>
std::string LoginSession(Curl curl, const std::string& credentials) {
  HttpReply reply;
  int unanswered = 0;
  for (int i = 0; i < 100; ++i) {
    reply = curl("/api/login", {"-H", "QEL-Authorization: " + credentials});
    if (reply.status == 0 && ++unanswered <= 2) continue;
    if (reply.body.find("Too many failed logins") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const size_t at = reply.body.find("\"session\":\"");
  if (reply.status != 200 || at == std::string::npos) return {};
  return reply.body.substr(at + 11, reply.body.find('"', at + 11) - at - 11);
}

inline int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

}  // namespace qel::test
