// A client program for the tests of a client's end. It takes a pooled connection to the
// broker at its argument, prints "connected" and waits for a line on its input, by which
// time the broker has gone. It then writes on that connection (the broker's side, closed,
// answers with a reset), fails once to connect again (nobody listens now), gives the
// connection back to the pool and ends: the pool's goodbye on that connection fails while
// the program's statics are going.
#include <cstdio>
#include <iostream>
#include <string>

#include "wire/conn_functions.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pool_exit_client host:port\n");
    return 2;
  }
  const qel::TConnFunctions conn = qel::BindConnFunctions();
  const qel::TConnHandle handle = conn.UseConn(argv[1], 0);
  if (handle == 0) return 3;
  std::printf("connected\n");
  std::fflush(stdout);
  std::string line;
  if (!std::getline(std::cin, line)) return 4;
  const char byte = 0;
  conn.WriteConn(handle, &byte, 1);
  if (conn.UseConn(argv[1], 0) != 0) return 5;
  conn.ReleaseConn(handle);
  return 0;
}
