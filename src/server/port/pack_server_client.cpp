#include "server/port/pack_server_client.h"

#include <algorithm>

#include "foundation/failure_class.h"
#include "foundation/log_files.h"
#include "platform/program.h"
#include "contract/interface_registry.h"
#include "stream/buffered_temp_stream.h"
#include "recordset/recordset.h"
#include "server/pipeline/client_data.h"
#include "server/cache/request_cache.h"
#include "server/pipeline/server_command.h"
#include "server/port/server_response_writer.h"
#include "wire/package.h"
#include "wire/package_errors.h"
#include "wire/package_reader.h"
#include "wire/package_writer.h"

namespace qel {
namespace {

// Forms stay in memory up to this size, then spill to a temporary file.
constexpr int32_t kFormBuffer = 65536;

// A request form on its way from the package to the parameters: written into the
// connection's kept memory while it fits kFormBuffer, moved into a temporary-file stream
// when it grows past it. Active() is where the form ended up.
class TRequestFormSink : public TStream {
 public:
  explicit TRequestFormSink(TMemoryStream& kept) : kept_(kept) { kept_.Clear(); }
  TRequestFormSink(const TRequestFormSink&) = delete;
  TRequestFormSink& operator=(const TRequestFormSink&) = delete;

  int64_t Read(void* buffer, int64_t count) override { return Active().Read(buffer, count); }
  int64_t Write(const void* buffer, int64_t count) override {
    if (!spill_ && kept_.Size() + count > kFormBuffer) {
      spill_ = std::make_unique<TqelBufferedTempStream>(kFormBuffer);
      spill_->WriteBuffer(kept_.Memory(), kept_.Size());
      kept_.Clear();
    }
    return Active().Write(buffer, count);
  }
  int64_t Seek(int64_t offset, SeekOrigin origin) override { return Active().Seek(offset, origin); }
  int64_t Size() override { return Active().Size(); }
  void SetSize(int64_t size) override { Active().SetSize(size); }

  TStream& Active() { return spill_ ? static_cast<TStream&>(*spill_) : kept_; }

 private:
  TMemoryStream& kept_;
  std::unique_ptr<TqelBufferedTempStream> spill_;
};

// Memory a connection keeps for its forms from call to call, up to about twice the size of
// a form that stays in memory: after a larger form the memory is given back.
void TrimKeptForm(std::unique_ptr<TMemoryStream>& kept) {
  if (kept->Size() > 2 * kFormBuffer)
    kept = std::make_unique<TMemoryStream>();
  else
    kept->Clear();
}

// Takes a form's bytes and keeps none: the parameters of a request that is not run.
class TDiscardStream : public TStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t count) override { return count; }
  int64_t Seek(int64_t, SeekOrigin) override { return 0; }
  void SetSize(int64_t) override {}
};

std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\r', ' ');
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

TqelPackServerClient::TqelPackServerClient(TqelServer* server, bool forwarded,
                                           std::string peer_detail, std::string peer_text)
    : TqelBasicPackServerClient(server, forwarded, std::move(peer_detail),
                                std::move(peer_text)) {
  CommandAt(0);
}

TqelPackServerClient::~TqelPackServerClient() = default;

TqelServerCommand& TqelPackServerClient::CommandAt(size_t index) {
  std::lock_guard guard(commands_lock_);
  while (commands_.size() <= index) {
    reply_forms_.push_back(std::make_unique<TMemoryStream>());
    auto command = std::make_unique<TqelServerCommand>(
        Server(), [this] { KeepAlive(); }, this, false);
    command->SetClientAddress(PeerText());
    command->SetPeerDetail(PeerDetail());
    command->SetForwarded(Forwarded());
    commands_.push_back(std::move(command));
  }
  return *commands_[index];
}

bool TqelPackServerClient::IsCancelled() {
  return cancelled_.load();
}

void TqelPackServerClient::Cancel() {
  cancelled_.store(true);
  std::lock_guard guard(commands_lock_);
  for (const auto& command : commands_) {
    if (command->Registered()) command->Cancel();
  }
}

void TqelPackServerClient::HandlePackage(TqelPackage& package) {
  cancelled_.store(false);
  package_.store(&package);
  struct Forget {
    std::atomic<TqelPackage*>& package;
    ~Forget() { package.store(nullptr); }
  } forget{package_};

  std::vector<Request> requests;
  if (!ReadRequests(package, requests) || requests.empty()) return;

  WriteLog(1, "EXECUTE");
  ExecuteRequest(package, CommandAt(0), requests[0]);
  WriteLog(1, "END_EXECUTE");
  std::vector<std::unique_ptr<TqelServerResponseWriter>> writers;
  const size_t run = std::min(requests.size(), kMaxRequests);
  for (size_t i = 1; i < run; ++i) {
    writers.push_back(
        std::make_unique<TqelServerResponseWriter>(*this, package, CommandAt(i), requests[i]));
  }
  for (size_t i = run; i < requests.size(); ++i) {
    ExecuteRequest(package, CommandAt(0), requests[i]);
  }
  writers.clear();  // waits for every writer
}

bool TqelPackServerClient::ReadRequests(TqelPackage& package, std::vector<Request>& requests) {
  WriteLog(1, "DATA_READ_CLIENTGET");
  try {
    TqelPackageReader reader(package);
    while (reader.HasNextCommand()) {
      CommandAt(0).SetStage(TqelServerCommand::kStageReading);
      ReadRequest(reader, requests);
      if (requests.size() > kMaxCommands) {
        throw EPackageError("Too many requests in one package");
      }
    }
  } catch (const std::exception& e) {
    // The package cannot be read to its end, so nothing after it can be told apart:
    // no acknowledgement, and the connection ends.
    WriteLog(0, "REQUEST_READ_ERROR BY_IP " + PeerText() + " ERROR:" + OneLine(e.what()));
    requests.clear();
    package.MarkClosed();
    package.Disconnect();
    return false;
  }
  package.SendAck();
  return true;
}

void TqelPackServerClient::ReadRequest(TqelPackageReader& reader, std::vector<Request>& requests) {
  Request request;
  std::string context;
  reader.ReadCommand(request.header, context);
  if (request.header.ReplyKind() == TqelCommandHeader::kReplyError) {
    reader.EndCommand();
    return;
  }
  if (requests.size() >= kMaxRequests) {
    TDiscardStream discard;
    reader.ReadCommandAsRecordsetForm(discard);
    reader.EndCommand();
    request.refusal_class = "EqelServerError";
    request.refusal = "Too many requests in one package: at most " +
                      std::to_string(kMaxRequests) + " are run";
    requests.push_back(std::move(request));
    return;
  }
  const std::string method = request.header.MethodName();
  if (TqelServerCommand::MethodKnown(method)) {
    request.data = std::make_unique<TClientData>(request.header, context, PeerDetail());
  } else {
    request.data = std::make_unique<TErrorClientData>(request.header);
  }
  struct Trim {
    std::unique_ptr<TMemoryStream>& kept;
    ~Trim() { TrimKeptForm(kept); }
  } trim{request_form_};
  TRequestFormSink sink(*request_form_);
  reader.ReadCommandAsRecordsetForm(sink);
  reader.EndCommand();
  // The package is in step again: a form that does not hold a recordset only fails its
  // own request.
  try {
    TStream& form = sink.Active();
    form.SetPosition(0);
    TqelRecordset& params = request.data->Parameters();
    // A client that holds the method's contract sends its parameter rows without
    // definitions: they are the contract's. A form that brings its own replaces them.
    if (!TqelRecordset::FormBringsDefinitions(form) && QELInterfaces().InterfaceExists(method))
      params.SetStructure(method);
    params.LoadFromStream(form, true);
    if (params.GetName().empty()) params.SetName(method);
  } catch (const Exception& e) {
    request.refusal_class = e.ClassName();
    request.refusal = e.what();
  } catch (const std::exception& e) {
    request.refusal_class = "Exception";
    request.refusal = e.what();
  }
  requests.push_back(std::move(request));
}

void TqelPackServerClient::ExecuteRequest(TqelPackage& package, TqelServerCommand& command,
                                          Request& request) {
  bool replying = false;
  bool failed = false;
  bool known_failure = false;
  std::string class_name;
  std::string message;
  try {
    if (!request.refusal.empty()) throw Exception(request.refusal, request.refusal_class);
    command.Begin(*request.data);
    command.SetDeferClosingLine(true);
    command.SetReplySave(&SaveReplyForm);
    std::unique_ptr<TqelRecordset> result = command.Execute(*request.data);
    const std::shared_ptr<const TStoredReply> stored = command.TakeStoredReply();
    replying = true;
    SendReply(package, request.data->Header(), result.get(), stored.get(), ReplyFormOf(command));
    // What the client does not wait for comes after its reply.
    command.ReleaseHeldPool();
    command.WriteClosingLine();
    result.reset();
  } catch (const Exception& e) {
    failed = known_failure = true;
    class_name = e.ClassName();
    message = e.what();
  } catch (const std::exception& e) {
    failed = known_failure = true;
    class_name = "Exception";
    message = e.what();
  } catch (...) {
    failed = true;
  }
  command.ReleaseHeldPool();  // a reply that failed on its way
  command.Unregister();
  // A reply that failed on its way left its connection closed: it is not answered again.
  if (failed && !replying) {
    AnswerError(package, command, request, known_failure ? &class_name : nullptr, message);
  }
  command.WriteClosingLine();
  command.SetDeferClosingLine(false);
  command.SetReplySave(nullptr);
}

void TqelPackServerClient::AnswerError(TqelPackage& package, TqelServerCommand& command,
                                       Request& request, const std::string* class_name,
                                       const std::string& message) {
  TqelCommandHeader& header = request.data ? request.data->Header() : request.header;
  const std::string method = header.MethodName();
  std::string description = command.Description();
  if (description.empty()) description = method;
  const std::string line = "REQUEST " + description + " ID " + std::to_string(header.CallId()) +
                           " BY_IP " + PeerText() + " ERROR:" + OneLine(message);
  WriteLog(0, line, "FAULTS");
  WriteLog(0, line);
  // The class a binary client reads is the failure's class whichever road brought it
  // (a worker's reply, a JavaScript method, an extension): one word for each.
  const std::string reply_class =
      class_name != nullptr ? BinaryClassOf(ClassOfFailure(*class_name, message), *class_name)
                            : std::string("Exception");
  const std::string text = class_name != nullptr
                               ? TqelServerCommand::ErrorReplyText(method, reply_class, message)
                               : std::string("Unknown OS Error");
  // The error of a cancelled request is still answered: a client that only half closed
  // its side reads it, and a gone one makes the write fail on its own.
  command.ClearCancel();
  cancelled_.store(false);
  header.SetReplyKind(TqelCommandHeader::kReplyError);
  try {
    SendError(package, header, description, reply_class, text);
  } catch (...) {
    WriteLog(1, class_name != nullptr
                    ? "Error trying to send " + message + " exception to client."
                    : std::string("Error trying to send unknown exception to client."));
  }
}

std::unique_ptr<TMemoryStream>& TqelPackServerClient::ReplyFormOf(
    const TqelServerCommand& command) {
  std::lock_guard guard(commands_lock_);
  for (size_t i = 0; i < commands_.size(); ++i) {
    if (commands_[i].get() == &command) return reply_forms_[i];
  }
  return reply_forms_.front();  // not reached: every command is one of the list
}

void TqelPackServerClient::SaveReplyForm(TqelRecordset& result, TStream& form) {
  const TQELSymbolDefs* defs = result.GetFieldDefs();
  const uint8_t flags = defs != nullptr && defs->OwnDefinitions() ? 0x05 : 0x00;
  result.SaveToStream(form, flags);
}

void TqelPackServerClient::SendReply(TqelPackage& package, const TqelCommandHeader& header,
                                     TqelRecordset* result, const TStoredReply* stored,
                                     std::unique_ptr<TMemoryStream>& kept) {
  WriteLog(1, "CLIENT_REPLY_START");
  TPackageLock lock(package);
  struct Trim {
    std::unique_ptr<TMemoryStream>& kept;
    ~Trim() { TrimKeptForm(kept); }
  } trim{kept};
  try {
    TqelPackageWriter writer(package);
    writer.WriteCommand(header, {});
    if (stored != nullptr) {
      TStoredFormStream form(stored->form);
      writer.WriteCommandAsRecordsetForm(form);
    } else if (result != nullptr) {
      // A result that fits the kept memory (its tags and definitions beside its rows
      // seldom pass a few KB) is written from there; a larger one through a file.
      std::unique_ptr<TqelBufferedTempStream> spill;
      TStream* form = kept.get();
      if (result->GetStorageSize() > kFormBuffer) {
        spill = std::make_unique<TqelBufferedTempStream>(kFormBuffer);
        form = spill.get();
      }
      kept->Clear();
      SaveReplyForm(*result, *form);
      form->SetPosition(0);
      writer.WriteCommandAsRecordsetForm(*form);
    }
    writer.EndCommand();
    package.SendEndOfPackage(kReplyTimeout);
  } catch (...) {
    // A reply cut short leaves the stream out of step: the connection carries no more.
    package.MarkClosed();
    try {
      package.AbortSend();
    } catch (...) {
    }
    package.Disconnect();
    throw;
  }
  WriteLog(1, "CLIENT_REPLY_SENT");
}

void TqelPackServerClient::SendError(TqelPackage& package, const TqelCommandHeader& header,
                                     const std::string& description,
                                     const std::string& class_name, const std::string& text) {
  TPackageLock lock(package);
  try {
    TqelPackageWriter writer(package);
    writer.WriteCommand(header, {});
    writer.WriteTextMessage(text);
    writer.EndCommand();
    package.SendEndOfPackage(kReplyTimeout);
  } catch (const std::exception& e) {
    WriteLog(0,
             "WRITE_EXCEPTION COMMAND:" + description + " TO_IP:" + PeerText() +
                 " CLASS:" + class_name + " MSG:" + text + " ERROR:" + e.what(),
             "CRITICAL");
    package.MarkClosed();
    package.Disconnect();
    throw;
  }
}

void TqelPackServerClient::KeepAlive() {
  TqelPackage* package = package_.load();
  if (package == nullptr) return;
  std::lock_guard guard(keep_alive_lock_);
  const uint32_t now = platform::GetTickCount();
  const uint32_t since = now - last_ping_tick_;
  if (pinged_ && std::min(since, 0u - since) <= kKeepAliveInterval) return;
  {
    TPackageLock lock(*package);
    package->WriteRaw(std::string_view("PING"));
    package->Flush(kKeepAliveFlushTimeout);
  }
  last_ping_tick_ = now;
  pinged_ = true;
}

}  // namespace qel
