// The request cache as every broker process sees it: results of method calls kept in files
// under "cache/" of the program's folder, found again by method name, interface version
// and parameter checksum. The index belongs to the master's coordinator thread
// (request_cache_coord.h); the master and each worker reach it through a shared-memory
// channel, one request and its answer at a time under the named mutex
// "qelRequestCacheMutex". A cache can also keep an index of its own (tests, tools).
//
// Message (220 bytes both ways): byte 0 the code, then one 219-byte index record.
//   0 find, 1 store, 2 invalidate, 3 next number, 4 invalidate tag (requests);
//   5 done or found, 6 not found (answers); an answer to 4 keeps 4.
//
// Anything that goes wrong on the way (a coordinator that does not answer, an unreadable
// result file) counts as a miss and is logged; a process whose channel failed once stops
// using it, so that a late answer can never be taken for the answer to another request.
//
// Each process keeps the stored forms of the answers it served last in memory, up to a
// bound in bytes, so that a repeated hit reads no file. The index stays the only word on
// what is stored: a kept form answers only while the index names the same result file
// for its key (a result stored anew has a new file, a dropped one none), and it is
// checked against the version counters like the file. A caller that only sends the result
// on as a reply form (the binary port) may take, instead of a result, the reply form made
// once from a kept form: a hit then reads, decodes and encodes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/named_mutex.h"
#include "recordset/recordset.h"
#include "server/cache/cache_index.h"
#include "wire/ipcs_connection.h"

namespace qel {

// The reply form of a hit as the binary port writes it, made once from a kept form.
struct TStoredReply {
  std::string form;
  int64_t storage_size = 0;  // the rows' bytes, as the result tells them
  uint64_t stamp = 0;        // of the reading that made it (TReplyWish::stamp)
};

// What a caller that sends the result on as a reply form, and needs nothing else of it,
// gives Lookup.
struct TReplyWish {
  // Whatever besides the stored form shapes the result (the contract's version, whether
  // the method is known): a kept reply answers only the same stamp.
  uint64_t stamp = 0;
  // Writes a result as the reply carries it.
  void (*save)(TqelRecordset& result, TStream& form) = nullptr;
  // Set on a hit: the reply form to send.
  std::shared_ptr<const TStoredReply> reply;
};

// Reads bytes that stay where they are (a stored form) as a stream.
class TStoredFormStream final : public TStream {
 public:
  explicit TStoredFormStream(std::string_view bytes) : bytes_(bytes) {}
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }
  void SetSize(int64_t) override;

 private:
  std::string_view bytes_;
  int64_t position_ = 0;
};

class TRequestCache {
 public:
  static constexpr std::size_t kMessageSize = 1 + TCacheRecord::kSize;
  enum TCode : uint8_t {
    kFind = 0,
    kStore = 1,
    kInvalidate = 2,
    kNextNumber = 3,
    kInvalidateTag = 4,
    kDone = 5,
    kNotFound = 6
  };
  // How long a process waits for its turn on the channel and for the coordinator's answer.
  static constexpr uint32_t kMutexWait = 10000;
  static constexpr int32_t kAnswerWait = 10000;
  // How long an exchange after one whose answer did not come waits for that answer.
  static constexpr int32_t kLateAnswerWait = 100;

  // Decides from the stored result's tags whether it may still be served.
  using TValidityCheck = std::function<bool(const TqelTagBag& tags)>;

  // With a channel number (decimal text), attaches to the coordinator's channel of the
  // domain; otherwise keeps a local index in the file. Result files live in "cache/" of the
  // folder that holds the index's folder. Raises when the channel text is not a number or
  // the channel cannot be reached.
  TRequestCache(const std::string& index_file, const std::string& channel,
                const std::string& domain = DefaultDomain());
  // Uses an index this process already holds (the master's coordinator's) directly, with
  // no exchange on the channel; the index must outlive the cache.
  explicit TRequestCache(TCacheIndex& index);
  ~TRequestCache();
  TRequestCache(const TRequestCache&) = delete;
  TRequestCache& operator=(const TRequestCache&) = delete;

  static std::string DefaultDomain() { return "qelRequestCacheCoordinator"; }

  bool Find(TCacheRecord& record);
  void Store(const TCacheRecord& record);
  void Invalidate(const TCacheRecord& record);
  int32_t NextNumber();
  void InvalidateTag(const std::string& tag);

  // True when the call was answered from the cache: the result holds the stored rows. A
  // result stored without a version (-1) answers every version. With a check, a stored
  // result it refuses is dropped. A stored form without definitions of its own takes the
  // result's: `prepare`, when given, is called first to make them (only then). With a
  // wish and no result given, a hit may answer the wish's reply instead of a result (the
  // result stays empty then); whenever the wish's reply is set it is the result's form.
  bool Lookup(const std::string& method, int32_t version, const std::string& checksum,
              const TValidityCheck& check, std::unique_ptr<TqelRecordset>& result,
              const std::function<void()>& prepare = {}, TReplyWish* wish = nullptr);
  // Stores the result under its method name; false when it was not kept (a name or
  // checksum too long for the index, or a failure, which is logged).
  bool Save(const std::string& checksum, const std::string& tag, TqelRecordset& result,
            int32_t version);

  // Whether this process's last exchange with the coordinator failed. A failed exchange is
  // a miss; the next one tries again (taking first an answer the coordinator still owed).
  bool Broken() const { return broken_; }

  // The bytes of stored forms (and of the replies made from them) this process keeps in
  // memory (0 keeps none); lowering it
  // lets go of the least recently served ones at once.
  static constexpr int64_t kDefaultMemoryLimit = 16 * 1024 * 1024;
  void SetMemoryLimit(int64_t bytes);
  int64_t MemoryLimit();
  int64_t KeptBytes();
  std::size_t KeptCount();

 private:
  // A stored form kept in memory, with its tags read once.
  struct TKeptForm;
  using TKeptList = std::list<std::pair<std::string, std::shared_ptr<const TKeptForm>>>;

  // The kept form of the key while it is the file's; `reply` gets its reply of the stamp.
  std::shared_ptr<const TKeptForm> KeptFor(const std::string& key, const std::string& path,
                                           uint64_t stamp,
                                           std::shared_ptr<const TStoredReply>* reply);
  void Keep(const std::string& key, std::shared_ptr<const TKeptForm> form);
  // Gives a kept form its reply (nothing when the form is no longer kept).
  void KeepReply(const std::string& key, const TKeptForm& form,
                 std::shared_ptr<const TStoredReply> reply);
  void Forget(const std::string& key);
  void TrimKept();  // with kept_lock_ held
  // Reads the result file into a form; raises when it cannot.
  std::shared_ptr<const TKeptForm> ReadForm(const TCacheRecord& record);

  // Sends the request and reads the answer into the record; answers the answer's code.
  uint8_t Exchange(uint8_t code, TCacheRecord& record);
  // Logs the first of a run of failures and raises; `answer_owed`: the coordinator took
  // the request and may still answer it.
  [[noreturn]] void Fail(const std::string& what, bool answer_owed = false);
  // Takes the answer a failed exchange left owed; false when it has not come yet.
  bool TakeLateAnswer();
  std::string ResultFile(const std::string& path) const;

  std::string base_folder_;
  std::unique_ptr<TCacheIndex> own_index_;
  TCacheIndex* index_ = nullptr;  // own_index_, or one this process shares; none on a channel
  std::unique_ptr<platform::NamedMutex> mutex_;
  std::unique_ptr<TIPCSConnection> connection_;
  int32_t channel_ = -1;
  std::mutex lock_;  // one exchange of this process at a time
  bool broken_ = false;        // the last exchange failed
  bool answer_owed_ = false;   // a request went out and its answer was not read

  std::mutex kept_lock_;
  TKeptList kept_;  // most recently served first
  std::unordered_map<std::string, TKeptList::iterator> kept_keys_;
  int64_t kept_bytes_ = 0;
  int64_t memory_limit_ = kDefaultMemoryLimit;
};

}  // namespace qel
