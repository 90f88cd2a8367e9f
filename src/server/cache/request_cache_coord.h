// The request cache's coordinator: the one thread of the master that owns the index
// "cache/cache.idx". It takes a channel of the shared-memory domain as its client, and the
// master and every worker attach to that channel (workers learn its number from -RCACHE);
// each request is one 220-byte message answered in kind (request_cache.h). A master start
// begins with an empty cache: the coordinator deletes the files of the index's folder
// before it opens a new index.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/cache/cache_index.h"
#include "wire/ipcs_connection.h"

namespace qel {

class TRequestCacheCoord {
 public:
  // Empties the index's folder (all plain files but those named in keep, which other
  // parts of the broker hold open there) and opens a new index. Raises ECacheIndexError
  // when the index cannot be made.
  TRequestCacheCoord(const std::string& index_file, const std::vector<std::string>& keep = {},
                     const std::string& domain = "qelRequestCacheCoordinator");
  // Stops the thread.
  ~TRequestCacheCoord();
  TRequestCacheCoord(const TRequestCacheCoord&) = delete;
  TRequestCacheCoord& operator=(const TRequestCacheCoord&) = delete;

  // Takes a channel of the domain and starts serving it. Raises EIPCSError.
  void Start();
  // Ends the loop (within its 500 ms read) and gives the channel back.
  void Stop();
  int32_t ChannelNumber() const { return channel_; }
  TCacheIndex& Index() { return *index_; }
  // Messages served since the start.
  int64_t Served() const { return served_.load(); }

 private:
  void Execute();
  void Serve(uint8_t* message);

  std::unique_ptr<TCacheIndex> index_;
  TIPCSConnection connection_;
  int32_t channel_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> served_{0};
  std::thread thread_;
};

}  // namespace qel
