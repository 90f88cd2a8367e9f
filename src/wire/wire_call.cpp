/*
 * Runs one call over a connection of its own: connect, send, wait, read, in that order. TWireCall
 * holds what the steps share: link_, which Connect fills and the later steps use; the timeout,
 * which Send takes from the settings and AwaitAnswer measures against; and the caller's header,
 * which Send completes and ReadAnswer overwrites. A failed connect is tried again within a window,
 * but a command is sent once, because the server may already have acted on it. The stopping flag
 * is the one piece of state that separate calls share here.
 */
#include "wire/wire_call.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "foundation/elapsed.h"
#include "foundation/exception.h"
#include "foundation/failure_class.h"
#include "platform/debug_output.h"
#include "wire/client_conn.h"
#include "wire/client_settings.h"
#include "wire/locator.h"
#include "wire/method_name.h"
#include "wire/package.h"
#include "wire/package_errors.h"
#include "wire/package_reader.h"
#include "wire/package_writer.h"

namespace qel {
namespace {

// Atomic because calls may read it on other threads while the stop is being announced.
std::atomic<bool> g_calls_stopping{false};

using Clock = std::chrono::steady_clock;

// A failed attempt is not repeated at once: a refused connection fails in microseconds.
constexpr auto kRetryPause = std::chrono::milliseconds(200);
// The longest single wait for a signature, so that progress is reported in between.
constexpr int32_t kSignatureSlice = 10000;
constexpr int32_t kRowsPerPlainReply = 30;

struct TConnection {
  // Declared before the package, which is built over this connection: members are destroyed in
  // reverse order, so the package goes first.
  std::unique_ptr<TClientConn> conn;
  std::unique_ptr<TqelPackage> package;
};

class TWireCall {
 public:
  TWireCall(const TWireCallRequest& request, TqelCommandHeader& header, std::string& error_text)
      : request_(request), header_(header), error_text_(error_text) {
    // The key under which the locator is asked for the server and told to forget it when an
    // attempt or a transfer fails.
    location_key_ = request.address.empty() ? TMethodName{{}, {}, request.method}.Library()
                                             : request.address;
  }

  // AwaitAnswer alone has its lost connection translated; one raised while connecting or sending
  // leaves unchanged.
  void Run() {
    Connect();
    Send();
    try {
      AwaitAnswer();
    } catch (const ENoConnectionError&) {
      // The request went out whole and the server went away before its answer came: the
      // call may have been done there or not, and "try again" could do it twice.
      throw EqelOutcomeUnknown(std::string(kOutcomeUnknownText) +
                               ": the connection to the server was lost after the request "
                               "was sent, and whether its work was done cannot be told");
    }
    ReadAnswer();
  }

 private:
  void Report(TqelPackageReader* reader, int32_t percent) {
    if (request_.progress) request_.progress(reader, percent);
  }

  void Connect() {
    const int32_t window = request_.method.find("qelsystem.tasks.cancel") != std::string::npos
                               ? kCancelConnectWindow
                               : kConnectWindow;
    std::string address = request_.address;
    std::string last_failure;
    const auto start = Clock::now();
    // The window is checked between attempts and does not cut one short, so a slow attempt begun
    // at 14.9 seconds can end after the 15.
    while (MillisecondsSince(start) < window) {
      if (TryConnect(address, last_failure)) return;
      // Tested after the attempt, so a stopping program still tries once.
      if (g_calls_stopping.load()) break;
      std::this_thread::sleep_for(kRetryPause);
    }
    if (last_failure.empty()) RaiseNoConnectionError();
    throw ENoConnectionError(last_failure);
  }

  // One attempt; a failure leaves its message and keeps what was reached.
  bool TryConnect(std::string& address, std::string& last_failure) {
    Report(nullptr, 0);
    try {
      if (address.empty()) address = LocateLibrary(location_key_);
    } catch (const Exception& error) {
      last_failure = error.Message();
      return false;
    }
    if (!link_.conn) {
      try {
        link_.conn = std::make_unique<TClientConn>(address, false);
      } catch (const Exception& error) {
        last_failure = error.Message();
        ForgetLocation(location_key_);
        return false;
      }
    }
    try {
      link_.package = std::make_unique<TqelPackage>(*link_.conn);
      link_.package->SendSignature();
      return true;
    } catch (const Exception& error) {
      last_failure = error.Message();
      ForgetLocation(location_key_);
      link_.package.reset();
      return false;
    }
  }

  void Send() {
    error_text_.clear();
    timeout_ = TqelClientCfg::GetTimeout();
    link_.package->SetTimeout(timeout_);
    if (TqelClientCfg::GetRequestCompression()) header_.SetCompression(1);
    header_.SetCallMode(request_.mode);
    // Mode 0 sends 0 rows per reply and other unpaged modes send 30. A paged call keeps the page
    // size its caller put in the header.
    if (request_.mode != TWireCallRequest::kModePaged)
      header_.SetRowsPerReply(request_.mode != 0 ? kRowsPerPlainReply : 0);
    try {
      TqelPackageWriter writer(*link_.package);
      writer.WriteCommand(header_, request_.context_text);
      if (request_.mode <= 1 || request_.mode == TWireCallRequest::kModePaged) {
        if (request_.write_parameters) request_.write_parameters(writer);
      }
      writer.EndCommand();
    } catch (const Exception&) {
      ForgetLocation(location_key_);
      throw;
    }
    link_.package->SendEndOfPackage(kEndOfPackageWait);
  }

  void AwaitAnswer() {
    const auto start = Clock::now();
    for (;;) {
      const int64_t elapsed = MillisecondsSince(start);
      if (elapsed >= timeout_) break;
      if (request_.progress && timeout_ > 0) {
        Report(nullptr, static_cast<int32_t>(elapsed * 100 / timeout_));
      }
      // With a timeout of 25000 the waits are at most 10000, 10000 and 5000 ms. The time left is
      // above zero here, and the lower bound of 1 keeps a zero wait from being passed on.
      const auto slice = static_cast<int32_t>(std::min<int64_t>(timeout_ - elapsed, kSignatureSlice));
      // The mask drops the top bit, so a signature is recognised whether or not that bit is set.
      switch (link_.package->RecvSignature(std::max(slice, 1)) & 127) {
        case kSigPackage:
          return;
        case kSigClose:
        case kSigClosed:
          // Run turns this into EqelOutcomeUnknown, since the request is already out.
          RaiseNoConnectionError();
        case kSigStillWaiting:
          // Answering does not extend the deadline: start is set once, before the loop.
          link_.package->SendContinue();
          break;
        case kSigNotification: {
          std::string text;
          int32_t value = 0;
          uint8_t flag = 0;
          // The notification has to be read off the stream before the next signature can be
          // received; its contents are not used.
          link_.package->ReadNotification(text, value, flag);
          break;
        }
        default:
          break;
      }
    }
    try {
      link_.conn->Reconnect(0);
    } catch (const std::exception&) {
      // The connection is given up anyway.
    }
    RaiseNoDataError();
  }

  void ReadAnswer() {
    TqelPackageReader reader(*link_.package);
    try {
      // The running count is kept in a local because ReadCommand overwrites the header. Starting
      // at 60, two commands of 30 rows leave 120 in it.
      int32_t received = header_.RowsReceived();
      while (reader.HasNextCommand()) {
        if (request_.progress) {
          reader.SetOnProgress([this](TqelPackageReader& sender, int32_t percent, bool&) {
            Report(&sender, percent);
          });
        }
        std::string context;
        reader.ReadCommand(header_, context);
        ReadItem(reader);
        received += header_.RowsPerReply();
        header_.SetRowsReceived(received);
        reader.EndCommand();
      }
    } catch (const Exception&) {
      platform::OutputDebugText("**ERROR** Reading from the net at ExecCommand");
      ForgetLocation(location_key_);
      throw;
    }
    // Reached only when the whole reply was read; a failure above leaves without acknowledging.
    link_.package->SendAck();
  }

  void ReadItem(TqelPackageReader& reader) {
    switch (header_.ReplyKind()) {
      // An error reply does not throw: its text goes to the caller's error_text and the loop goes
      // on to the next command.
      case TqelCommandHeader::kReplyError:
        reader.ReadTextMessage(error_text_);
        break;
      case TqelCommandHeader::kReplyNothing:
        break;
      default:
        // Called without a check, unlike progress and write_parameters, so the caller must set it
        // wherever a reply can carry a result.
        request_.read_result(reader, header_);
        break;
    }
  }

  const TWireCallRequest& request_;
  TqelCommandHeader& header_;
  std::string& error_text_;
  std::string location_key_;
  int32_t timeout_ = 0;
  TConnection link_;
};

}  // namespace

void SetCallsStopping(bool stopping) { g_calls_stopping = stopping; }

void WireCall(const TWireCallRequest& request, TqelCommandHeader& header, std::string& error_text) {
  TWireCall(request, header, error_text).Run();
}

}  // namespace qel
