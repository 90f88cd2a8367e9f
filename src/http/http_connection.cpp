// One client connection of the HTTP server, from its admission (the limits on connections
// in all and per client address) to its close: reading each request, handing it to the
// request callback on a serving thread, and sending the reply (a text, a stream or a file).
#include "http/http_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/log_files.h"
#include "http/connection_id.h"
#include "http/http_server_impl.h"
#include "http/reply_headers.h"
#include "http/request_header_text.h"
#include "platform/descriptor_shortage.h"

namespace qel {
namespace {

constexpr std::string_view kTooLarge = "Request body too large";
constexpr std::string_view kTooLargeUnchecked =
    "Request body too large for a client that has not logged in";
constexpr std::string_view kBodiesBusy = "Too many request bodies in flight; try again later";
constexpr std::string_view kStopping = "The service is stopping; try again later";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// How long a closing connection reads what the client still sends, so that the client
// gets the reply before the close rather than a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(2000);
constexpr size_t kLingerBytes = 1 << 20;

bool IsCompressibleType(std::string_view type) {
  return AnsiStartsText(type, "text/") || AnsiStartsText(type, "application/json") ||
         AnsiStartsText(type, "application/xml") ||
         AnsiStartsText(type, "application/javascript");
}

// Where a connection goes when a thread is done with it: the serving threads' wait set (to
// wait for its next request) or their queue (with a request in hand).
enum class THandOff { kNone, kPark, kQueue };

// The connection whose serving this thread has on its stack, how many frames deep, and the
// hand-over asked for meanwhile. It is the thread's own: once a frame has started an
// asynchronous operation, another thread may already go on with the connection while this
// one unwinds, touching nothing of the connection.
struct TServingFrames {
  const void* connection = nullptr;
  int depth = 0;
  THandOff hand_off = THandOff::kNone;
};
thread_local TServingFrames t_frames;

// A plain socket written straight through its descriptor, whether Asio holds it or not
// (nothing else writes it meanwhile): what the serializer takes as a synchronous stream.
struct TRawSocket {
  int fd;

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    constexpr size_t kMaxPieces = 16;
    iovec pieces[kMaxPieces];
    size_t count = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < kMaxPieces; ++it) {
      const net::const_buffer piece = *it;
      if (piece.size() == 0) continue;
      pieces[count].iov_base = const_cast<void*>(piece.data());
      pieces[count].iov_len = piece.size();
      ++count;
    }
    if (count == 0) {
      ec = {};
      return 0;
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    for (;;) {
      const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
      if (sent >= 0) {
        ec = {};
        return static_cast<size_t>(sent);
      }
      if (errno == EINTR) continue;
      ec = error_code(errno == EWOULDBLOCK ? EAGAIN : errno, boost::system::system_category());
      return 0;
    }
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    const size_t sent = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return sent;
  }
};

// One client connection: reads requests one after the other (pipelined ones included),
// hands each to the request callback, and sends the reply.
//
// A plain connection between requests is not Asio's: its descriptor sits in the serving
// threads' wait set, and the thread that finds it readable reads the request, calls the
// callback, writes the reply and puts the connection back, with no other thread woken on
// the way. Asio takes the descriptor back only for what cannot be done at once (a head or
// body still coming, a reply the socket does not take whole, the closing linger), and
// gives it up again when the next request is awaited. Secure connections stay Asio's;
// their requests, like every request read through Asio, are queued to a serving thread.
template <class Stream>
class TConnection : public TServable, public std::enable_shared_from_this<TConnection<Stream>> {
 public:
  static constexpr bool kSecure = !std::is_same_v<Stream, beast::tcp_stream>;
  static constexpr int kMaxInlineRequests = 8;

  TConnection(THttpApi2Server::TImpl& server, const TPortInfo& port, Stream stream,
              std::string remote_ip, uint64_t id)
      : server_(server),
        settings_(server.owner.Settings()),
        port_(port),
        stream_(std::move(stream)),
        remote_ip_(std::move(remote_ip)),
        id_(id) {}
  ~TConnection() {
    RunAfterReply();
    if constexpr (!kSecure) {
      if (!attached_ && fd_ >= 0) ::close(fd_);
    }
    GiveBackBody();
    server_.LeaveAddress(remote_ip_);
    --server_.connections;
  }

  void Run() {
    error_code ec;
    local_endpoint_ = Lowest().socket().local_endpoint(ec);
    if constexpr (kSecure) {
      Lowest().expires_after(std::chrono::milliseconds(settings_.header_timeout_ms));
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](error_code ec) {
                                if (!ec) self->ReadRequest();
                              });
    } else {
      // Replies and the next request are first tried at once on the serving thread.
      protocol_ = local_endpoint_.protocol();
      const int fd = Lowest().socket().release(ec);
      if (ec) return;
      fd_ = fd;
      attached_ = false;
      const int flags = ::fcntl(fd_, F_GETFL);
      if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return;
      ReadRequest();
    }
  }

  void OnReady() override {
    if constexpr (!kSecure) {
      int expected = kParked;
      if (!state_.compare_exchange_strong(expected, kBusy)) return;  // closed by the idle timer
      TDepthGuard guard(*this);
      error_code read_error;
      const size_t n = ReadSome(read_error);
      if (read_error == net::error::would_block) return WaitForRequest();
      if (read_error) return;  // the client went away
      buffer_.commit(n);
      ParseBuffered();
    }
  }

  void OnQueued() override {
    TDepthGuard guard(*this);
    if (queued_parse_) {
      queued_parse_ = false;
      return ParseBuffered();
    }
    Handle();
  }

 private:
  // A plain connection: serving (or in Asio's hands), waiting in the serving threads' wait
  // set, or closed by its idle timer while waiting.
  enum : int { kBusy, kParked, kExpired };

  // Counts this thread's frames of this connection's serving; a hand-over asked for
  // meanwhile happens when the outermost frame is left, so that no other thread takes the
  // connection while this one still unwinds through it.
  struct TDepthGuard {
    explicit TDepthGuard(TConnection& connection) : owner(connection) {
      if (t_frames.connection != &owner) {
        saved = std::exchange(t_frames, TServingFrames{&owner, 0, THandOff::kNone});
        outermost = true;
      }
      ++t_frames.depth;
    }
    ~TDepthGuard() {
      if (--t_frames.depth != 0 || !outermost) return;
      const THandOff where = std::exchange(t_frames, saved).hand_off;
      if (where != THandOff::kNone) owner.HandOverNow(where);
    }
    TConnection& owner;
    TServingFrames saved;
    bool outermost = false;
  };

  // This thread's frames of this connection's serving.
  int Depth() const { return t_frames.connection == this ? t_frames.depth : 0; }

  // The last thing the caller does with the connection.
  void HandOver(THandOff where) {
    if (Depth() > 0) {
      t_frames.hand_off = where;
      return;
    }
    HandOverNow(where);
  }

  void HandOverNow(THandOff where) {
    if (where == THandOff::kQueue) return server_.Enqueue(Self());
    const bool added = std::exchange(in_wait_set_, true);
    server_.Park(Self(), fd_, added);
  }

  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }
  auto Self() { return this->shared_from_this(); }

  // Gives a plain connection's descriptor to Asio for an asynchronous operation.
  void Attach() {
    if constexpr (!kSecure) {
      if (attached_) return;
      error_code ec;
      Lowest().socket().assign(protocol_, fd_, ec);
      if (ec) return;  // the operation fails on the closed socket and the connection ends
      attached_ = true;
      Lowest().socket().non_blocking(true, ec);
    }
  }

  // Takes a plain connection's descriptor back from Asio (no operation is pending there);
  // false when Asio has closed it.
  bool Detach() {
    if constexpr (!kSecure) {
      if (!attached_) return true;
      error_code ec;
      const int fd = Lowest().socket().release(ec);
      if (ec) return false;
      fd_ = fd;
      attached_ = false;
    }
    return true;
  }

  // What the plain socket holds now, into the buffer.
  size_t ReadSome(error_code& ec) {
    const auto space = buffer_.prepare(4096);
    for (;;) {
      const ssize_t got = ::recv(fd_, space.data(), space.size(), 0);
      if (got > 0) {
        ec = {};
        return static_cast<size_t>(got);
      }
      if (got == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      ec = error_code(errno == EWOULDBLOCK ? EAGAIN : errno, boost::system::system_category());
      return 0;
    }
  }

  void ReadRequest() {
    close_after_reply_ = false;
    head_only_ = false;
    unchecked_limit_ = false;
    GiveBackBody();
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(settings_.max_header_size));
    parser_->body_limit(static_cast<uint64_t>(settings_.max_body_size));
    if (buffer_.size() != 0) {
      // Pipelined requests are served here one after the other; past a few, the next
      // waits its turn in the serving threads' queue instead of deepening the stack.
      if (Depth() >= kMaxInlineRequests) {
        queued_parse_ = true;
        return HandOver(THandOff::kQueue);
      }
      return ParseBuffered();
    }
    if constexpr (!kSecure) {
      if (!Detach()) return;
      // A client that sends its next request as soon as it has the reply has often sent it
      // already (the work after the reply runs first): reading it now saves the trip through
      // the wait set and the re-arming of the socket there.
      // The depth guard of the inline requests bounds this as it bounds pipelined ones.
      if (Depth() > 0 && Depth() < kMaxInlineRequests) {
        error_code read_error;
        const size_t n = ReadSome(read_error);
        if (!read_error) {
          buffer_.commit(n);
          return ParseBuffered();
        }
        if (read_error != net::error::would_block) return;  // the client went away
      }
      return WaitForRequest();
    } else {
      Lowest().expires_after(std::chrono::milliseconds(settings_.idle_timeout_ms));
      stream_.async_read_some(buffer_.prepare(4096), [self = Self()](error_code ec, size_t n) {
        if (ec) return;  // idle time-out or the client went away
        self->buffer_.commit(n);
        self->ParseBuffered();
      });
    }
  }

  // A plain connection waits for its next request in the serving threads' wait set, with
  // no timer that every request would cancel (each cancel is a handler run on another
  // thread): the idle timer is armed once and, each time it fires, either shuts the
  // connection that has waited past its deadline or moves on.
  void WaitForRequest() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.idle_timeout_ms);
    idle_deadline_.store(deadline.time_since_epoch().count());
    if (!idle_timer_armed_) {
      idle_timer_armed_ = true;
      ArmIdleTimer(deadline);
    }
    state_.store(kParked);
    HandOver(THandOff::kPark);
  }

  // Runs on Asio's side; the timer is touched nowhere else once armed.
  void ArmIdleTimer(std::chrono::steady_clock::time_point at) {
    idle_timer_.expires_at(at);
    idle_timer_.async_wait([weak = this->weak_from_this()](error_code ec) {
      if (ec) return;
      const auto self = weak.lock();
      if (!self) return;
      const auto now = std::chrono::steady_clock::now();
      const std::chrono::steady_clock::time_point deadline(
          std::chrono::steady_clock::duration(self->idle_deadline_.load()));
      if (self->state_.load() == kParked) {
        if (now < deadline) return self->ArmIdleTimer(deadline);
        int expected = kParked;
        if (self->state_.compare_exchange_strong(expected, kExpired)) {
          // The wait set reports the shut socket; the thread that takes it drops it.
          ::shutdown(self->fd_, SHUT_RDWR);
          return;
        }
      }
      // Serving a request, whose own time-outs apply: looked at again an idle time later.
      self->ArmIdleTimer(std::max(deadline, now + std::chrono::milliseconds(
                                                      self->settings_.idle_timeout_ms)));
    });
  }

  // Parses the head that the buffer holds on the thread that read it, and goes on to serve
  // the request there when it came whole; what is missing is read asynchronously.
  void ParseBuffered() {
    TDepthGuard guard(*this);
    error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec == http::error::need_more) return ReadHead();
    if (ec) return OnReadError(ec);
    if (!parser_->is_header_done()) return ReadHead();
    OnHead(ec);
  }

  void ReadHead() {
    Attach();
    Lowest().expires_after(std::chrono::milliseconds(settings_.header_timeout_ms));
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = Self()](error_code ec, size_t) { self->OnHead(ec); });
  }

  void OnHead(error_code ec) {
    if (ec) return OnReadError(ec);
    const auto length = parser_->content_length();
    if (length && *length > static_cast<uint64_t>(settings_.max_body_size))
      return SendError(413, kTooLarge, true);
    if (parser_->is_done()) return Handle();
    // The body's bytes are taken from the budget before the first of them is kept.
    body_checked_ = HeadChecked();
    const int64_t allowed = AllowedBody();
    unchecked_limit_ = allowed < settings_.max_body_size;
    if (length && *length > static_cast<uint64_t>(allowed))
      return SendError(413, unchecked_limit_ ? kTooLargeUnchecked : kTooLarge, true);
    const int64_t wanted = length ? static_cast<int64_t>(*length) : allowed;
    if (!server_.TakeBodyBytes(wanted)) return SendError(503, kBodiesBusy, true);
    body_taken_ = wanted;
    parser_->body_limit(static_cast<uint64_t>(allowed));
    const auto& request = parser_->get();
    const auto expect = request[http::field::expect];
    if (AnsiSameText(std::string_view(expect.data(), expect.size()), "100-continue")) {
      Attach();
      Lowest().expires_after(std::chrono::milliseconds(settings_.send_timeout_ms));
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = Self()](error_code ec, size_t) {
                         if (!ec) self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (buffer_.size() != 0) {
      // The body, or its start, came with the head.
      parser_->eager(true);
      error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec && ec != http::error::need_more) return OnReadError(ec);
      if (parser_->is_done()) return Handle();
    }
    Attach();
    Lowest().expires_after(std::chrono::milliseconds(settings_.body_timeout_ms));
    http::async_read(stream_, buffer_, *parser_, [self = Self()](error_code ec, size_t) {
      if (ec) return self->OnReadError(ec);
      self->Handle();
    });
  }

  // Whether the head check vouches for the request being read (no check: every request).
  bool HeadChecked() {
    if (!server_.head_check) return true;
    const auto& request = parser_->get();
    THttpRequestHead head;
    head.url = std::string_view(request.target().data(), request.target().size());
    head.header = [&request](std::string_view name) {
      const auto value = request[Boost(name)];
      return std::string_view(value.data(), value.size());
    };
    try {
      return server_.head_check(head);
    } catch (const std::exception& e) {
      WriteLog(0, std::string("HTTP_HEAD_CHECK_ERROR ") + e.what());
      return false;
    }
  }

  int64_t AllowedBody() const {
    return body_checked_ ? settings_.max_body_size
                         : std::min(settings_.max_body_size, settings_.max_unchecked_body_size);
  }

  // The request's body is answered (or will never be): its budget goes back, and so does
  // the memory it held.
  void GiveBackBody() {
    if (body_taken_ == 0) return;
    server_.GiveBodyBytes(body_taken_);
    body_taken_ = 0;
  }

  void OnReadError(error_code ec) {
    if (ec == http::error::body_limit)
      return SendError(413, unchecked_limit_ ? kTooLargeUnchecked : kTooLarge, true);
    if (ec == http::error::header_limit)
      return SendError(431, "Request header fields too large", true);
    if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      return SendError(400, "Bad request", true);
    // Timed out, closed or broken: nothing can be answered.
  }

  // --- Serving one request ---

  void Handle() {
    // A stopping server answers at once, on whichever thread has the request.
    if (const int32_t wait = server_.refusing_for.load(); wait > 0) return SendRefusal(wait);
    // Only the serving threads run the callback.
    if (t_context == nullptr) return HandOver(THandOff::kQueue);
    auto& request = parser_->get();
    close_after_reply_ = !request.keep_alive();
    head_only_ = request.method() == http::verb::head;
    THttpServerRequest& context = *t_context;
    context.ResetReply();
    try {
      FillContext(context, request);
    } catch (const EHttpBodyTooLarge&) {
      return SendError(413, kTooLarge, true);
    } catch (const std::exception& e) {
      return SendError(400, e.what(), true);
    }
    if (!server_.UnderRoot(port_, context.path)) return SendError(404, "Not Found", false);
    if (!server_.callback) return SendError(404, "Not Found", false);
    try {
      context.status = server_.callback(context);
      after_reply_ = std::move(context.after_reply);
      context.after_reply = nullptr;
      ReleaseBody(context);
      SendReply(context);
    } catch (const std::exception& e) {
      after_reply_ = std::move(context.after_reply);
      context.after_reply = nullptr;
      context.reply_stream.reset();
      ReleaseBody(context);
      SendError(500, e.what(), false);
    }
  }

  // The thread's context is reused: a large body must not stay with it until the thread's
  // next request.
  void ReleaseBody(THttpServerRequest& context) {
    std::string().swap(context.body);
    GiveBackBody();
  }

  void RunAfterReply() {
    if (!after_reply_) return;
    const std::function<void()> action = std::move(after_reply_);
    after_reply_ = nullptr;
    try {
      action();
    } catch (const std::exception& e) {
      WriteLog(0, std::string("HTTP_AFTER_REPLY_ERROR ") + e.what());
    }
  }

  void FillContext(THttpServerRequest& context, http::request<http::string_body>& request) {
    context.url.assign(request.target().data(), request.target().size());
    context.method.assign(request.method_string().data(), request.method_string().size());
    const auto type = request[http::field::content_type];
    context.body_content_type.assign(type.data(), type.size());
    context.path = CookedPath(context.url);
    context.auth_status = THttpAuthStatus::kAuthNone;
    context.auth_user.clear();
    context.connection_id = id_;

    const auto host = request[http::field::host];
    context.host = kSecure ? "https://" : "http://";
    if (host.empty()) {
      context.host += local_endpoint_.address().to_string() + ":" +
                      std::to_string(local_endpoint_.port());
    } else {
      for (char c : host)
        if (static_cast<unsigned char>(c) > ' ' && c != '"' && c != '<' && c != '>') context.host += c;
    }

    std::string& text = context.headers;
    text.clear();
    // The well-known headers first, in their order, each with the values of every field
    // of its name joined by ", "; then the others as they came.
    field_places_.clear();
    uint64_t present = 0;
    for (const auto& field : request) {
      const auto name = field.name_string();
      const int place = HeaderPlace(field.name(), std::string_view(name.data(), name.size()));
      field_places_.push_back(static_cast<int8_t>(place));
      if (place >= 0) present |= uint64_t{1} << place;
    }
    for (size_t known = 0; present != 0; ++known, present >>= 1) {
      if ((present & 1) == 0) continue;
      text += kKnownRequestHeaders[known];
      text += ": ";
      const size_t value_start = text.size();
      size_t index = 0;
      for (const auto& field : request) {
        if (field_places_[index++] != static_cast<int8_t>(known)) continue;
        if (text.size() != value_start) text += ", ";
        AppendHeaderValue(text, std::string_view(field.value().data(), field.value().size()));
      }
      text += "\r\n";
    }
    size_t index = 0;
    for (const auto& field : request) {
      if (field_places_[index++] != kOtherHeader) continue;
      const std::string_view name(field.name_string().data(), field.name_string().size());
      AppendHeaderLine(text, name, std::string_view(field.value().data(), field.value().size()));
    }
    if (!remote_ip_.empty()) AppendHeaderLine(text, "RemoteIP", remote_ip_);
    char id_text[17];
    std::snprintf(id_text, sizeof id_text, "%016" PRIX64, id_);
    AppendHeaderLine(text, "ConnectionID", id_text);

    context.body = std::move(request.body());
    const auto encoding = request[http::field::content_encoding];
    for (const THttpCompressor& compressor : server_.compressions) {
      if (std::string_view(encoding.data(), encoding.size()) == compressor.name) {
        compressor.decompress(context.body,
                              body_checked_ ? settings_.max_inflated_body_size
                                            : std::min(settings_.max_inflated_body_size,
                                                       settings_.max_unchecked_body_size));
        break;
      }
    }
  }

  // The registered encoding of lowest position that the request accepts, or none.
  const THttpCompressor* ChooseCompression() {
    const auto header = parser_->get()[http::field::accept_encoding];
    std::string_view list(header.data(), header.size());
    const THttpCompressor* chosen = nullptr;
    size_t chosen_position = SIZE_MAX;
    while (!list.empty()) {
      while (!list.empty() && list.front() == ' ') list.remove_prefix(1);
      const size_t end = list.find_first_of(",;");
      const std::string_view token = list.substr(0, end);
      const size_t comma = list.find(',');
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      for (size_t i = 0; i < server_.compressions.size() && i < chosen_position; ++i) {
        if (server_.compressions[i].name == token) {
          chosen = &server_.compressions[i];
          chosen_position = i;
        }
      }
    }
    return chosen;
  }

  template <class Body>
  void ApplyHeaders(http::response<Body>& reply, const TReplyHeaders& headers,
                    std::string_view content_type) {
    if (!settings_.server_name.empty()) reply.set(http::field::server, settings_.server_name);
    for (size_t i = 0; i < TReplyHeaders::kKnownNames.size(); ++i) {
      const std::string_view name = TReplyHeaders::kKnownNames[i];
      if (!headers.known[i].empty() && i != 0) reply.set(Boost(name), headers.known[i]);
    }
    const std::string_view type = content_type.empty() ? std::string_view(headers.ContentType()) : content_type;
    if (!type.empty()) reply.set(http::field::content_type, Boost(type));
    for (const auto& [name, value] : headers.others) reply.insert(Boost(name), value);
    reply.keep_alive(!close_after_reply_);
    if (http::obsolete_reason(reply.result()) == "<unknown-status>") reply.reason("Unknown");
  }

  static int32_t ValidStatus(int32_t status) { return status >= 100 && status <= 999 ? status : 500; }

  void SendReply(THttpServerRequest& context) {
    const int32_t status = ValidStatus(context.status);
    const TReplyHeaders headers = ParseReplyHeaders(context.reply_headers);
    if (context.reply_content_type == kStaticFileContentType)
      return SendFile(context, status, headers);
    if (context.reply_stream) {
      body_stream_ = std::move(context.reply_stream);
      body_stream_->SetPosition(0);
      const int64_t size = body_stream_->Size();
      return SendStream(status, headers, context.reply_content_type, size);
    }

    auto& reply = text_reply_.emplace(static_cast<http::status>(status), parser_->get().version());
    ApplyHeaders(reply, headers, context.reply_content_type);
    reply.body() = std::move(context.reply_body);
    const THttpCompressor* compressor = nullptr;
    if (!context.reply_as_is && status < 300 && headers.ContentEncoding().empty() &&
        reply.body().size() >= THttpApi2Server::kMinCompressSize &&
        IsCompressibleType(std::string_view(reply[http::field::content_type].data(),
                                            reply[http::field::content_type].size())))
      compressor = ChooseCompression();
    if (compressor) {
      compressor->compress(reply.body());
      reply.set(http::field::content_encoding, compressor->name);
    }
    WriteText();
  }

  void SendError(int32_t status, std::string_view message, bool close, int32_t retry_after = 0) {
    if (close) close_after_reply_ = true;
    const unsigned version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
    auto& reply = text_reply_.emplace(static_cast<http::status>(status), version);
    if (!settings_.server_name.empty()) reply.set(http::field::server, settings_.server_name);
    reply.set(http::field::content_type, "text/plain; charset=utf-8");
    reply.set("X-Content-Type-Options", "nosniff");
    if (retry_after > 0) reply.set(http::field::retry_after, std::to_string(retry_after));
    reply.keep_alive(!close_after_reply_);
    reply.body() = EncodeUTF8FromAnsi(message);
    WriteText();
  }

  void SendRefusal(int32_t retry_after) {
    head_only_ = parser_->get().method() == http::verb::head;
    SendError(503, kStopping, true, retry_after);
  }

  void WriteText() {
    auto& reply = *text_reply_;
    const int status = reply.result_int();
    if (status < 200 || status == 204 || status == 304) {
      reply.body().clear();
    } else {
      reply.content_length(reply.body().size());
      if (head_only_) reply.body().clear();
    }
    auto& serializer = text_serializer_.emplace(reply);
    if (WriteNow(serializer) == TWriteNow::kDone) {
      text_serializer_.reset();
      text_reply_.reset();
      RunAfterReply();
      return AfterReply();
    }
    Attach();
    Lowest().expires_after(std::chrono::milliseconds(settings_.send_timeout_ms));
    http::async_write(stream_, serializer, [self = Self()](error_code ec, size_t) {
      self->text_serializer_.reset();
      self->text_reply_.reset();
      self->RunAfterReply();
      if (!ec) self->AfterReply();
    });
  }

  enum class TWriteNow { kDone, kNeedBuffer, kLater };

  // Writes what the socket takes at once, on this thread; the rest, and every write of a
  // secure connection, goes out asynchronously from where this left the serializer.
  template <class Serializer>
  TWriteNow WriteNow(Serializer& serializer) {
    if constexpr (kSecure) {
      return TWriteNow::kLater;
    } else {
      TRawSocket socket{fd_};
      error_code ec;
      http::write(socket, serializer, ec);
      if (!ec) return TWriteNow::kDone;
      return ec == http::error::need_buffer ? TWriteNow::kNeedBuffer : TWriteNow::kLater;
    }
  }

  // A file named by the reply body, from a "Range: bytes=start-[end]" position when asked.
  void SendFile(THttpServerRequest& context, int32_t status, const TReplyHeaders& headers) {
    const std::string file_name = context.reply_body;
    try {
      body_stream_ = std::make_unique<TFileStream>(file_name, TFileStream::Mode::kOpenRead);
    } catch (const std::exception& e) {
      return SendError(404, e.what(), false);
    }
    const int64_t size = body_stream_->Size();
    int64_t start = 0;
    int64_t length = size;
    const auto range = parser_->get()[http::field::range];
    if (ParseRange(std::string_view(range.data(), range.size()), size, start, length)) {
      if (start >= size && size > 0) {
        body_stream_.reset();
        return SendError(416, "Requested range not satisfiable", false);
      }
      if (status == 200) {
        status = 206;
        range_text_ = "bytes " + std::to_string(start) + "-" +
                      std::to_string(start + length - 1) + "/" + std::to_string(size);
      }
    }
    body_stream_->SetPosition(start);
    std::string type = t_mime_types->ContentTypeOfFile(file_name);
    if (type.empty()) type = "application/octet-stream";
    SendStream(status, headers, type, length);
  }

  // "bytes=" start "-" [end], decimal; false for anything else.
  static bool ParseRange(std::string_view text, int64_t size, int64_t& start, int64_t& length) {
    if (!text.starts_with("bytes=")) return false;
    text.remove_prefix(6);
    const size_t dash = text.find('-');
    if (dash == 0 || dash == std::string_view::npos) return false;
    auto number = [](std::string_view digits, int64_t& value) {
      if (digits.empty() || digits.size() > 18) return false;
      value = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
      }
      return true;
    };
    int64_t end = size - 1;
    if (!number(text.substr(0, dash), start)) return false;
    const std::string_view end_text = text.substr(dash + 1);
    if (!end_text.empty()) {
      int64_t asked = 0;
      if (!number(end_text, asked)) return false;
      if (asked >= start - 1) end = std::min(asked, size - 1);
    }
    length = std::max<int64_t>(0, end - start + 1);
    return true;
  }

  void SendStream(int32_t status, const TReplyHeaders& headers, std::string_view content_type,
                  int64_t length) {
    auto& reply = stream_reply_.emplace(static_cast<http::status>(status), parser_->get().version());
    ApplyHeaders(reply, headers, content_type);
    if (!range_text_.empty()) reply.set(http::field::content_range, range_text_);
    range_text_.clear();
    reply.content_length(static_cast<uint64_t>(length));
    remaining_ = head_only_ ? 0 : length;
    reply.body().data = nullptr;
    reply.body().size = 0;
    reply.body().more = remaining_ > 0;
    serializer_.emplace(reply);
    // The head goes out with the first block of the body, in one write.
    if (remaining_ > 0) return SendNextBlock();
    Attach();
    Lowest().expires_after(std::chrono::milliseconds(settings_.send_timeout_ms));
    http::async_write_header(stream_, *serializer_, [self = Self()](error_code ec, size_t) {
      if (ec) return self->EndStream();
      self->SendNextBlock();
    });
  }

  void SendNextBlock() {
    for (;;) {
      if (remaining_ == 0) {
        EndStream();
        return AfterReply();
      }
      block_.resize(THttpApi2Server::kSendBlockSize);
      const int64_t wanted = std::min<int64_t>(remaining_, static_cast<int64_t>(block_.size()));
      int64_t got = 0;
      try {
        got = body_stream_->Read(block_.data(), wanted);
      } catch (const std::exception& e) {
        WriteLog(0, std::string("HTTP_SEND_ERROR ") + e.what());
      }
      if (got != wanted) return EndStream();  // the promised length cannot be kept: drop the connection
      remaining_ -= got;
      auto& body = stream_reply_->body();
      body.data = block_.data();
      body.size = static_cast<size_t>(got);
      body.more = remaining_ > 0;
      const TWriteNow now = WriteNow(*serializer_);
      if (now == TWriteNow::kLater) break;
      if (now == TWriteNow::kDone) remaining_ = 0;
    }
    Attach();
    Lowest().expires_after(std::chrono::milliseconds(settings_.send_timeout_ms));
    http::async_write(stream_, *serializer_, [self = Self()](error_code ec, size_t) {
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return self->EndStream();
      self->SendNextBlock();
    });
  }

  void EndStream() {
    serializer_.reset();
    stream_reply_.reset();
    body_stream_.reset();
    RunAfterReply();
  }

  void AfterReply() {
    if (!close_after_reply_) return ReadRequest();
    Close();
  }

  // Half-closes, then reads what the client still sends for a short while, so that the
  // reply is not lost to a reset of the connection.
  void Close() {
    if constexpr (kSecure) {
      Lowest().expires_after(kLingerTime);
      stream_.async_shutdown([self = Self()](error_code) {});
    } else {
      Attach();
      error_code ignored;
      Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      Lowest().expires_after(kLingerTime);
      Drain();
    }
  }

  // A few kilobytes at a time: a thousand closing connections must not hold much each.
  void Drain() {
    buffer_.clear();
    buffer_.shrink_to_fit();
    Lowest().async_read_some(buffer_.prepare(4096), [self = Self()](error_code ec, size_t n) {
      self->drained_ += n;
      if (!ec && self->drained_ < kLingerBytes) self->Drain();
    });
  }

  THttpApi2Server::TImpl& server_;
  const THttpServerSettings& settings_;
  const TPortInfo& port_;
  Stream stream_;
  std::string remote_ip_;
  uint64_t id_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool close_after_reply_ = false;
  bool head_only_ = false;
  // Whether the head check vouched for the request, whether its body is held to the
  // smaller limit for that, and the budget its body holds.
  bool body_checked_ = true;
  bool unchecked_limit_ = false;
  int64_t body_taken_ = 0;
  std::optional<http::response<http::string_body>> text_reply_;
  std::optional<http::response_serializer<http::string_body>> text_serializer_;
  std::function<void()> after_reply_;
  // Per field of the request being read, its HeaderPlace; kept for the next request.
  std::vector<int8_t> field_places_;
  tcp::endpoint local_endpoint_;
  // A plain connection's descriptor, owned here while Asio's socket does not hold it.
  tcp protocol_ = tcp::v4();
  int fd_ = -1;
  bool attached_ = true;
  bool in_wait_set_ = false;
  bool queued_parse_ = false;
  std::atomic<int> state_{kBusy};
  net::steady_timer idle_timer_{stream_.get_executor()};
  // Of the steady clock, read by the idle timer.
  std::atomic<std::chrono::steady_clock::rep> idle_deadline_{0};
  bool idle_timer_armed_ = false;
  std::optional<http::response<http::buffer_body>> stream_reply_;
  std::optional<http::response_serializer<http::buffer_body>> serializer_;
  std::unique_ptr<TStream> body_stream_;
  int64_t remaining_ = 0;
  std::vector<char> block_;
  std::string range_text_;
  size_t drained_ = 0;
};

}  // namespace

void THttpApi2Server::TImpl::Accept(TPortInfo& port) {
  port.acceptor->async_accept(net::make_strand(*io), [this, &port](error_code ec,
                                                                  tcp::socket socket) {
    if (ec == net::error::operation_aborted || !port.acceptor->is_open()) return;
    if (!ec) {
      Admit(port, std::move(socket));
      return Accept(port);
    }
    // Out of descriptors or the like: try again shortly rather than spin. Out of
    // descriptors the clients that wait are told so rather than left waiting.
    if (platform::IsDescriptorShortage(ec.value()) && ec.category() == boost::system::system_category())
      RefuseWithSpare(port);
    auto timer = std::make_shared<net::steady_timer>(*io, std::chrono::milliseconds(50));
    timer->async_wait([this, &port, timer](error_code) {
      if (port.acceptor->is_open()) Accept(port);
    });
  });
}

void THttpApi2Server::TImpl::RefuseWithSpare(TPortInfo& port) {
  static const std::string reply = [] {
    const std::string body = std::string("{\"error\":{\"code\":\"\",\"message\":{\"lang\":\"en-US\",\"value\":\"") +
                             platform::kDescriptorsExhaustedText + "\"}}}";
    return "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nConnection: close\r\n"
           "Content-Type: application/json; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }();
  std::lock_guard guard(spare_lock);
  if (spare_fd >= 0) {
    ::close(spare_fd);
    const int fd = ::accept4(port.acceptor->native_handle(), nullptr, nullptr,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      // What fits in the socket's buffer goes at once; the request is not waited for.
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) > 0) ::shutdown(fd, SHUT_WR);
      // A request read before the close lets the close end the connection plainly, where
      // unread bytes would reset it and the reply could be lost.
      char drain[4096];
      for (int i = 0; i < 4 && ::recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0; ++i) {
      }
      ::close(fd);
    }
  }
  spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void THttpApi2Server::TImpl::AdmitQueued(TPortInfo& port) {
  // Bounded: a stream of new clients does not hold the port open.
  constexpr int kMostQueued = 4096;
  error_code ec;
  port.acceptor->non_blocking(true, ec);
  for (int i = 0; i < kMostQueued && !ec; ++i) {
    tcp::socket socket(net::make_strand(*io));
    port.acceptor->accept(socket, ec);
    if (!ec) Admit(port, std::move(socket));
  }
}

void THttpApi2Server::TImpl::Admit(TPortInfo& port, tcp::socket socket) {
  if (connections.load() >= owner.Settings().max_connections) {
    error_code ignored;
    socket.close(ignored);
    return;
  }
  error_code ec;
  // Replies go out as soon as they are written: a reply's last segment must not wait for
  // the client's delayed acknowledgement of the one before.
  socket.set_option(tcp::no_delay(true), ec);
  const auto remote = socket.remote_endpoint(ec);
  std::string remote_ip = ec ? std::string() : remote.address().to_string();
  uint64_t id = 0;
  try {
    id = NewConnectionId();
  } catch (const std::exception& e) {
    WriteLog(0, std::string("HTTP_ACCEPT_ERROR ") + e.what());
    return;
  }
  // One client cannot hold every connection the server takes.
  if (!EnterAddress(remote_ip)) {
    error_code ignored;
    socket.close(ignored);
    return;
  }
  ++connections;
  if (port.https) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *ssl_context);
    std::make_shared<TConnection<beast::ssl_stream<beast::tcp_stream>>>(
        *this, port, std::move(stream), std::move(remote_ip), id)
        ->Run();
  } else {
    std::make_shared<TConnection<beast::tcp_stream>>(*this, port, beast::tcp_stream(std::move(socket)),
                                                     std::move(remote_ip), id)
        ->Run();
  }
}

}  // namespace qel
