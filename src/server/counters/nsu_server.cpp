/*
 * Hands out counter numbers on one thread that reads a request from the pipe, draws the number
 * from a TNsuManager and writes it back before it takes the next connection. In-process callers
 * reach the same manager through registered providers, and its mutex orders both paths. The
 * constructor starts the thread last, once the manager exists; the destructor unregisters the
 * providers first and saves again after the threads have ended.
 */
#include "server/counters/nsu_server.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "foundation/little_endian.h"
#include "foundation/log_files.h"

namespace qel {
namespace {

constexpr int32_t kPipeTimeoutMs = 30000;
// The stop cancels the listen: it waits without a time-out.
constexpr int32_t kListenWaitMs = -1;

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void AppendText(std::string& out, const std::string& text) {
  char length[4];
  StoreInt32(length, static_cast<int32_t>(text.size()));
  out.append(length, 4);
  out += text;
}

// Takes a length-prefixed text at offset; the length must fit what is left of the body.
std::string TakeText(const std::string& body, size_t& offset, int32_t max_length) {
  if (offset + 4 > body.size()) throw ENsuError("Counter request too short");
  const int32_t length = LoadInt32(body.data() + offset);
  offset += 4;
  // A negative length is refused before the cast could make it huge, and the subtraction cannot
  // wrap because offset is within the body here. With 10 bytes and offset 4, length 6 passes and 7
  // does not.
  if (length < 0 || length > max_length || static_cast<size_t>(length) > body.size() - offset)
    throw ENsuError("Counter request with an invalid text length");
  std::string text = body.substr(offset, static_cast<size_t>(length));
  offset += static_cast<size_t>(length);
  return text;
}

// Converts an older "counters.nsu" into "counters.nsulocal"; answers the version to open.
int32_t ConvertOldCounterFile(const std::string& folder, int32_t low, int32_t high,
                              const std::shared_ptr<TNsuRangeStore>& store) {
  const std::string local = folder + "counters.nsulocal";
  const std::string old = folder + "counters.nsu";
  if (FileExists(local) || !FileExists(old)) return 2;
  int32_t version = 2;
  std::filesystem::copy_file(old, folder + "counters.nsuold",
                             std::filesystem::copy_options::overwrite_existing);
  try {
    // This manager must end with the block: its lock belongs to the file, not the name, so it
    // would outlast the rename below and refuse the manager that opens the file next.
    TNsuManager manager(old, 1, low, high, store);
    manager.SetVersion(2);
  } catch (const std::exception& error) {
    WriteLog(0, std::string("ERROR_CONVERTING_NSU:") + error.what());
    version = 1;
  }
  // Runs after a failed conversion too; a file still in version 1 then goes on drawing its numbers
  // from itself, without the store.
  std::filesystem::rename(old, local);
  return version;
}

}  // namespace

std::string EncodeCounterRequest(const TCounterRequestBody& request) {
  std::string body;
  AppendText(body, request.name);
  AppendText(body, request.alias);
  char step[4];
  StoreInt32(step, request.step);
  body.append(step, 4);
  return body;
}

// Name "AB", alias "X" and a step take 4+2+4+1+4 = 15 bytes; bytes after the step are ignored. An
// empty name passes here and is refused by GetNext.
TCounterRequestBody DecodeCounterRequest(const std::string& body) {
  TCounterRequestBody request;
  size_t offset = 0;
  request.name = TakeText(body, offset, 254);
  request.alias = TakeText(body, offset, kMaxCounterRequest);
  if (offset + 4 > body.size()) throw ENsuError("Counter request too short");
  request.step = LoadInt32(body.data() + offset);
  return request;
}

TqelNsuServer::TqelNsuServer(int32_t counter_port, const std::string& folder, int32_t low,
                             int32_t high, std::shared_ptr<TNsuRangeStore> store)
    : pipe_(PipeName(counter_port), TNamedPipeStream::TAccess::kDuplex) {
  pipe_.Open();
  const int32_t version = ConvertOldCounterFile(folder, low, high, store);
  manager_ = std::make_unique<TNsuManager>(folder + "counters.nsulocal", version, low, high,
                                           std::move(store));
  // Busy counters get their next range before they need it: a worker asking through the
  // pipe then never waits for the database behind another's request.
  manager_->SetReserveAhead(true);
  // The providers keep this bare pointer, so they have to be unregistered before manager_ is
  // destroyed.
  TNsuManager* manager = manager_.get();
  const TCounterRequest request = [manager](const std::string& alias, const std::string& name,
                                            int32_t step) {
    return manager->GetNext(alias, name, step);
  };
  for (const char* host : {"", "localhost", "127.0.0.1"})
    providers_.push_back(TLocalCounters::Instance().Register(host, counter_port, request));
  pipe_.SetTimeout(kPipeTimeoutMs);
  thread_ = std::thread([this] { Serve(); });
}

TqelNsuServer::~TqelNsuServer() {
  for (TLocalCounter* provider : providers_) TLocalCounters::Instance().Unregister(provider);
  try {
    manager_->Save();
  } catch (const std::exception& error) {
    WriteLog(0, std::string("NSU_CRITICAL_ERROR:") + error.what());
  }
  // Set before the cancel: a thread woken with the flag still false would listen again without a
  // time-out, and the join would hang.
  terminated_ = true;
  // The thread sees the stop now, not at the end of its listen.
  pipe_.CancelListen();
  if (thread_.joinable()) thread_.join();
  manager_->StopWriter();
  try {
    // Catches numbers handed out since the first save, when the pipe thread could still be
    // serving.
    manager_->Save();
  } catch (const std::exception& error) {
    WriteLog(0, std::string("NSU_CRITICAL_ERROR:") + error.what());
  }
}

void TqelNsuServer::Serve() {
  while (!terminated_) {
    try {
      if (!pipe_.Listen(kListenWaitMs)) continue;
      ServeOne();
    } catch (const std::exception&) {
      // A failed request is dropped; its client sees the pipe close.
    }
    pipe_.Disconnect();
  }
}

void TqelNsuServer::ServeOne() {
  char size_bytes[4];
  pipe_.ReadBuffer(size_bytes, 4);
  const int32_t size = LoadInt32(size_bytes);
  if (size < 0 || size > kMaxCounterRequest) throw ENsuError("Counter request too large");
  std::string body(static_cast<size_t>(size), '\0');
  pipe_.ReadBuffer(body.data(), size);
  const TCounterRequestBody request = DecodeCounterRequest(body);
  // The number is used up before the answer is written, so a failed write leaves a gap, never a
  // duplicate: if 41 is lost, the next caller gets 42.
  const int32_t number = manager_->GetNext(request.alias, request.name, request.step);
  char answer[4];
  StoreInt32(answer, number);
  pipe_.WriteBuffer(answer, 4);
  pipe_.Flush();
}

}  // namespace qel
