/*
 * Serves one cache index to other processes over a shared-memory channel. A single thread reads a
 * fixed-size message, lets the index act on it, rewrites the same buffer and sends it back.
 * Stopping joins that thread before the channel is released.
 */
#include "server/cache/request_cache_coord.h"

#include <algorithm>
#include <filesystem>

#include "foundation/log_files.h"
#include "server/cache/request_cache.h"

namespace qel {

namespace {

constexpr int32_t kIdleRead = 500;
constexpr int32_t kAnswerWrite = 60000;

// The error codes let a missing folder count as empty and a file that cannot be removed stay
// behind without raising. Names in keep are compared as bare file names, and subfolders are left
// alone.
void EmptyFolder(const std::filesystem::path& folder, const std::vector<std::string>& keep) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (!entry.is_regular_file(error)) continue;
    const std::string name = entry.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    std::filesystem::remove(entry.path(), error);
  }
}

}  // namespace

TRequestCacheCoord::TRequestCacheCoord(const std::string& index_file,
                                       const std::vector<std::string>& keep,
                                       const std::string& domain)
    : connection_(domain) {
  // Must come before the index is opened, or it could delete the new index file.
  EmptyFolder(std::filesystem::path(index_file).parent_path(), keep);
  index_ = std::make_unique<TCacheIndex>(index_file);
}

TRequestCacheCoord::~TRequestCacheCoord() { Stop(); }

void TRequestCacheCoord::Start() {
  // Connecting before the thread exists lets a failure raise to the caller with no loop running.
  channel_ = connection_.Connect();
  stop_ = false;
  thread_ = std::thread([this] { Execute(); });
}

void TRequestCacheCoord::Stop() {
  stop_ = true;
  // The loop uses the connection, so it has to end before the disconnect. The joinable test lets
  // the destructor call Stop again after an explicit one.
  if (thread_.joinable()) thread_.join();
  connection_.Disconnect();
}

void TRequestCacheCoord::Execute() {
  uint8_t message[TRequestCache::kMessageSize];
  while (!stop_.load()) {
    // Set again each round because answering leaves the longer write timeout in place.
    connection_.SetTimeout(kIdleRead);
    if (connection_.Read(message, sizeof message) != static_cast<int64_t>(sizeof message))
      continue;
    connection_.SetTimeout(kAnswerWrite);
    // A request that fails is answered as it came (no "done"), so its sender counts a
    // miss; the coordinator serves on.
    try {
      Serve(message);
    } catch (const std::exception& error) {
      WriteLog(0, std::string("REQUEST_CACHE_COORDINATOR_ERROR ") + error.what());
    }
    ++served_;
    if (connection_.Write(message, sizeof message) != static_cast<int64_t>(sizeof message))
      WriteLog(0, "REQUEST_CACHE_COORDINATOR_ERROR answer not delivered");
  }
}

void TRequestCacheCoord::Serve(uint8_t* message) {
  TCacheRecord record = TCacheRecord::Decode(message + 1);
  const uint8_t code = message[0];
  switch (code) {
    case TRequestCache::kFind:
      message[0] = index_->Find(record) ? TRequestCache::kDone : TRequestCache::kNotFound;
      record.Encode(message + 1);
      break;
    case TRequestCache::kStore:
      index_->Store(record);
      message[0] = TRequestCache::kDone;
      break;
    case TRequestCache::kInvalidate:
      index_->Invalidate(record);
      message[0] = TRequestCache::kDone;
      break;
    case TRequestCache::kNextNumber:
      // The number travels back in the record's version field.
      record.version = index_->NextNumber();
      record.Encode(message + 1);
      message[0] = TRequestCache::kDone;
      break;
    case TRequestCache::kInvalidateTag:
      index_->InvalidateTag(record.tag);
      break;
    default:
      break;
  }
}

}  // namespace qel
