#include "http/http_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cinttypes>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/http_text.h"
#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/log_files.h"
#include "http/connection_id.h"
#include "http/mime_types.h"
#include "http/reply_headers.h"

namespace qel {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// The well-known request headers, in the order the header text lists them.
constexpr std::string_view kKnownRequestHeaders[] = {
    "Cache-Control", "Connection", "Date", "Keep-Alive", "Pragma", "Trailer",
    "Transfer-Encoding", "Upgrade", "Via", "Warning", "Allow", "Content-Length",
    "Content-Type", "Content-Encoding", "Content-Language", "Content-Location",
    "Content-MD5", "Content-Range", "Expires", "Last-Modified", "Accept", "Accept-Charset",
    "Accept-Encoding", "Accept-Language", "Authorization", "Cookie", "Expect", "From", "Host",
    "If-Match", "If-Modified-Since", "If-None-Match", "If-Range", "If-Unmodified-Since",
    "Max-Forwards", "Proxy-Authorization", "Referer", "Range", "TE", "Translate",
    "User-Agent"};

// Headers only the server itself writes into the header text.
constexpr std::string_view kServerOnlyHeaders[] = {"RemoteIP", "ConnectionID"};

beast::string_view Boost(std::string_view text) { return {text.data(), text.size()}; }

constexpr std::string_view kTooLarge = "Request body too large";
constexpr std::string_view kTooLargeUnchecked =
    "Request body too large for a client that has not logged in";
constexpr std::string_view kBodiesBusy = "Too many request bodies in flight; try again later";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
// How long a closing connection reads what the client still sends, so that the client
// gets the reply before the close rather than a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(2000);
constexpr size_t kLingerBytes = 1 << 20;
// Blocks from this size on are mapped and unmapped on their own.
constexpr int kMappedBlockSize = 128 * 1024;

// Where a request header goes in the header text: its place in kKnownRequestHeaders, or
// kOtherHeader, or kServerOnlyHeader (dropped). Beast has already named most fields
// (without case, as AnsiSameText compares these ASCII names): the name is compared only
// for a field Beast does not know.
constexpr int kOtherHeader = -1;
constexpr int kServerOnlyHeader = -2;
static_assert(std::size(kKnownRequestHeaders) <= 64, "places are kept in a 64-bit mask");

int HeaderPlace(http::field field, std::string_view name) {
  static const auto places = [] {
    std::array<int8_t, 1024> table;
    table.fill(static_cast<int8_t>(kOtherHeader));
    for (size_t i = 0; i < std::size(kKnownRequestHeaders); ++i) {
      const auto known = http::string_to_field(Boost(kKnownRequestHeaders[i]));
      if (known != http::field::unknown && static_cast<size_t>(known) < table.size())
        table[static_cast<size_t>(known)] = static_cast<int8_t>(i);
    }
    return table;
  }();
  if (field != http::field::unknown && static_cast<size_t>(field) < places.size())
    return places[static_cast<size_t>(field)];
  for (size_t i = 0; i < std::size(kKnownRequestHeaders); ++i)
    if (AnsiSameText(name, kKnownRequestHeaders[i])) return static_cast<int>(i);
  for (std::string_view own : kServerOnlyHeaders)
    if (AnsiSameText(name, own)) return kServerOnlyHeader;
  return kOtherHeader;
}

// A header value as part of a line of the header text: line breaks and NULs become blanks.
void AppendHeaderValue(std::string& text, std::string_view value) {
  const size_t start = text.size();
  text.append(value);
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n' || c == '\0') text[i] = ' ';
  }
}

// A header value as one line of the header text.
void AppendHeaderLine(std::string& text, std::string_view name, std::string_view value) {
  text += name;
  text += ": ";
  AppendHeaderValue(text, value);
  text += "\r\n";
}

// The target's path needs no decoding and no resolving: no escape, no byte past ASCII, no
// empty, "." or ".." segment (its cooked form is then the path itself).
bool IsPlainPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (const char c : path)
    if (c == '%' || static_cast<unsigned char>(c) >= 0x80) return false;
  size_t start = 1;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view segment = path.substr(start, slash - start);
    // An empty segment is fine only as the end of a path with a trailing "/".
    if (segment.empty() ? slash != path.size() : segment == "." || segment == "..") return false;
    start = slash + 1;
  }
  return true;
}

// The path of a request target, percent-decoded, with "." and ".." segments resolved so
// that no path climbs above the root, as Windows-1252 text.
std::string CookedPath(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const size_t authority = target.find("//") + 2;
    const size_t slash = target.find('/', authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  target = target.substr(0, target.find_first_of("?#"));
  if (IsPlainPath(target)) return std::string(target);
  std::string decoded;
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size() && HexValue(target[i + 1]) >= 0 &&
        HexValue(target[i + 2]) >= 0) {
      decoded += static_cast<char>(HexValue(target[i + 1]) * 16 + HexValue(target[i + 2]));
      i += 2;
    } else {
      decoded += target[i];
    }
  }
  std::vector<std::string_view> segments;
  std::string_view rest = decoded;
  const bool trailing = !rest.empty() && rest.back() == '/';
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string path;
  for (std::string_view segment : segments) {
    path += '/';
    path += segment;
  }
  if (path.empty() || trailing) path += '/';
  return DecodeUTF8ToAnsi(path);
}

// "/" + root + "/", lower-case, for prefix matching.
std::string NormalizedRoot(std::string_view root) {
  while (!root.empty() && root.front() == ' ') root.remove_prefix(1);
  while (!root.empty() && root.back() == ' ') root.remove_suffix(1);
  std::string normalized = LowerText(root);
  if (normalized.empty() || normalized.front() != '/') normalized.insert(0, "/");
  if (normalized.back() != '/') normalized += '/';
  return normalized;
}

bool IsCompressibleType(std::string_view type) {
  return AnsiStartsText(type, "text/") || AnsiStartsText(type, "application/json") ||
         AnsiStartsText(type, "application/xml") ||
         AnsiStartsText(type, "application/javascript");
}

struct TPortInfo {
  int32_t port = 0;
  bool https = false;
  std::vector<std::string> roots;  // from NormalizedRoot
  std::unique_ptr<tcp::acceptor> acceptor;
};

thread_local THttpServerRequest* t_context = nullptr;
thread_local TMIMETypeCache* t_mime_types = nullptr;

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

// What the serving threads see of a connection: a plain connection waiting for its next
// request sits in their wait set (holding itself there), and any connection whose request
// came in through Asio waits in their queue.
class TServable {
 public:
  virtual ~TServable() = default;
  // Its descriptor was reported by the wait set (readable, or shut by its idle timer).
  virtual void OnReady() = 0;
  // Taken from the queue.
  virtual void OnQueued() = 0;

  TServable* parked_prev = nullptr;
  TServable* parked_next = nullptr;
  std::shared_ptr<TServable> parked_self;
};

}  // namespace

struct THttpApi2Server::TImpl {
  explicit TImpl(THttpApi2Server& server) : owner(server) {
    wait_set = ::epoll_create1(EPOLL_CLOEXEC);
    queue_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    stop_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool ready = wait_set >= 0 && queue_event >= 0 && stop_event >= 0;
    for (int* event : {&queue_event, &stop_event}) {
      if (!ready) break;
      epoll_event wanted{};
      wanted.events = EPOLLIN;
      wanted.data.ptr = event;
      ready = ::epoll_ctl(wait_set, EPOLL_CTL_ADD, *event, &wanted) == 0;
    }
    if (!ready) {
      const std::string reason = std::strerror(errno);
      CloseEvents();
      throw EHttpApiServer("The HTTP server's wait set: " + reason);
    }
  }
  ~TImpl() { CloseEvents(); }

  void CloseEvents() {
    for (int* fd : {&wait_set, &queue_event, &stop_event}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  bool UnderRoot(const TPortInfo& port, const std::string& path) {
    std::shared_lock lock(ports_lock);
    if (port.roots.empty()) return true;
    const std::string lower = LowerText(path) + (path.ends_with('/') ? "" : "/");
    for (const std::string& root : port.roots)
      if (lower.starts_with(root)) return true;
    return false;
  }

  // Takes bytes of the body budget; false when they do not fit now.
  bool TakeBodyBytes(int64_t count) {
    int64_t taken = body_bytes.load();
    do {
      if (count > owner.Settings().body_budget - taken) return false;
    } while (!body_bytes.compare_exchange_weak(taken, taken + count));
    return true;
  }
  void GiveBodyBytes(int64_t count) { body_bytes -= count; }
  // Counts a connection of the address; false when the address holds its share already.
  bool EnterAddress(const std::string& address) {
    if (address.empty()) return true;
    std::lock_guard lock(addresses_lock);
    int32_t& count = addresses[address];
    if (count >= owner.Settings().max_connections_per_address) {
      if (count == 0) addresses.erase(address);
      return false;
    }
    ++count;
    return true;
  }
  void LeaveAddress(const std::string& address) {
    if (address.empty()) return;
    std::lock_guard lock(addresses_lock);
    const auto found = addresses.find(address);
    if (found != addresses.end() && --found->second <= 0) addresses.erase(found);
  }

  void Accept(TPortInfo& port);
  void Admit(TPortInfo& port, tcp::socket socket);
  void Serve();
  void RunIo();

  // Puts a plain connection in the serving threads' wait set until its descriptor is
  // readable; false (the connection is not kept) when the set refuses it.
  bool Park(std::shared_ptr<TServable> connection, int fd, bool added);
  // The reported connection, taken out of the parked list.
  std::shared_ptr<TServable> Unpark(TServable* connection);
  // Hands a connection with a request in hand to a serving thread.
  void Enqueue(std::shared_ptr<TServable> connection);

  THttpApi2Server& owner;
  TRequestCallback callback;
  TThreadCallback on_thread_start;
  TThreadCallback on_thread_end;
  THeadCheck head_check;
  std::vector<THttpCompressor> compressions;
  TMIMETypeCache mime_types;
  std::atomic<int32_t> connections{0};
  std::atomic<int64_t> body_bytes{0};
  std::mutex addresses_lock;
  std::unordered_map<std::string, int32_t> addresses;
  std::shared_mutex ports_lock;
  std::vector<std::unique_ptr<TPortInfo>> ports;
  std::optional<ssl::context> ssl_context;
  std::vector<std::thread> threads;
  // Asio's threads: accepting, secure connections, and every read and write a serving
  // thread could not finish at once. They never run the request callback.
  std::vector<std::thread> io_threads;
  // The serving threads wait on this set, each taking one ready descriptor at a time:
  // plain connections (one-shot, re-armed when the connection waits again), the queue's
  // event (a semaphore) and the stop event (never read, so every thread sees it).
  int wait_set = -1;
  int queue_event = -1;
  int stop_event = -1;
  std::mutex queue_lock;
  std::deque<std::shared_ptr<TServable>> queue;
  std::mutex parked_lock;
  TServable* parked_head = nullptr;
  bool started = false;
  bool stopped = false;
  // Destroying it frees the connections its pending handlers hold, which still use the
  // members above; Stop does so once the threads are gone.
  std::unique_ptr<net::io_context> io = std::make_unique<net::io_context>();
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
};

namespace {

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

  void SendError(int32_t status, std::string_view message, bool close) {
    if (close) close_after_reply_ = true;
    const unsigned version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
    auto& reply = text_reply_.emplace(static_cast<http::status>(status), version);
    if (!settings_.server_name.empty()) reply.set(http::field::server, settings_.server_name);
    reply.set(http::field::content_type, "text/plain; charset=utf-8");
    reply.set("X-Content-Type-Options", "nosniff");
    reply.keep_alive(!close_after_reply_);
    reply.body() = EncodeUTF8FromAnsi(message);
    WriteText();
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
    // Out of descriptors or the like: try again shortly rather than spin.
    auto timer = std::make_shared<net::steady_timer>(*io, std::chrono::milliseconds(50));
    timer->async_wait([this, &port, timer](error_code) {
      if (port.acceptor->is_open()) Accept(port);
    });
  });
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

bool THttpApi2Server::TImpl::Park(std::shared_ptr<TServable> connection, int fd, bool added) {
  TServable* const parked = connection.get();
  {
    std::lock_guard lock(parked_lock);
    parked->parked_self = std::move(connection);
    parked->parked_prev = nullptr;
    parked->parked_next = parked_head;
    if (parked_head != nullptr) parked_head->parked_prev = parked;
    parked_head = parked;
  }
  epoll_event wanted{};
  wanted.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  wanted.data.ptr = parked;
  if (::epoll_ctl(wait_set, added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &wanted) == 0) return true;
  WriteLog(0, std::string("HTTP_WAIT_ERROR ") + std::strerror(errno));
  Unpark(parked);
  return false;
}

std::shared_ptr<TServable> THttpApi2Server::TImpl::Unpark(TServable* connection) {
  std::lock_guard lock(parked_lock);
  if (!connection->parked_self) return nullptr;
  if (connection->parked_prev != nullptr)
    connection->parked_prev->parked_next = connection->parked_next;
  else
    parked_head = connection->parked_next;
  if (connection->parked_next != nullptr)
    connection->parked_next->parked_prev = connection->parked_prev;
  connection->parked_prev = connection->parked_next = nullptr;
  return std::move(connection->parked_self);
}

void THttpApi2Server::TImpl::Enqueue(std::shared_ptr<TServable> connection) {
  {
    std::lock_guard lock(queue_lock);
    queue.push_back(std::move(connection));
  }
  const uint64_t one = 1;
  if (::write(queue_event, &one, sizeof one) != sizeof one)
    WriteLog(0, std::string("HTTP_QUEUE_ERROR ") + std::strerror(errno));
}

void THttpApi2Server::TImpl::Serve() {
  THttpServerRequest context;
  TMIMETypeCache own_types = mime_types;
  t_context = &context;
  t_mime_types = &own_types;
  if (on_thread_start) on_thread_start(owner);
  for (;;) {
    epoll_event event{};
    const int count = ::epoll_wait(wait_set, &event, 1, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      WriteLog(0, std::string("HTTP_THREAD_ERROR ") + std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (count == 0) continue;
    if (event.data.ptr == &stop_event) break;
    try {
      std::shared_ptr<TServable> connection;
      if (event.data.ptr == &queue_event) {
        uint64_t taken = 0;
        if (::read(queue_event, &taken, sizeof taken) != sizeof taken) continue;  // another took it
        std::lock_guard lock(queue_lock);
        if (queue.empty()) continue;
        connection = std::move(queue.front());
        queue.pop_front();
      }
      if (connection) {
        connection->OnQueued();
        continue;
      }
      connection = Unpark(static_cast<TServable*>(event.data.ptr));
      if (connection) connection->OnReady();
    } catch (const std::exception& e) {
      WriteLog(0, std::string("HTTP_THREAD_ERROR ") + e.what());
    }
  }
  if (on_thread_end) on_thread_end(owner);
  t_context = nullptr;
  t_mime_types = nullptr;
}

void THttpApi2Server::TImpl::RunIo() {
  for (;;) {
    try {
      io->run();
      break;
    } catch (const std::exception& e) {
      WriteLog(0, std::string("HTTP_THREAD_ERROR ") + e.what());
    }
  }
}

THttpApi2Server::THttpApi2Server(THttpServerSettings settings)
    : settings_(std::move(settings)), impl_(std::make_unique<TImpl>(*this)) {}

THttpApi2Server::~THttpApi2Server() { Stop(); }

void THttpApi2Server::SetRequestCallback(TRequestCallback callback) {
  impl_->callback = std::move(callback);
}

void THttpApi2Server::SetHeadCheck(THeadCheck check) { impl_->head_check = std::move(check); }

void THttpApi2Server::SetThreadCallbacks(TThreadCallback on_start, TThreadCallback on_end) {
  impl_->on_thread_start = std::move(on_start);
  impl_->on_thread_end = std::move(on_end);
}

void THttpApi2Server::RegisterCompress(THttpCompressor compressor) {
  auto& list = impl_->compressions;
  if (list.size() >= kMaxCompressions) return;
  for (const THttpCompressor& known : list)
    if (known.name == compressor.name) return;
  list.push_back(std::move(compressor));
}

void THttpApi2Server::RegisterMimeType(std::string_view extension, std::string_view content_type) {
  impl_->mime_types.RegisterMimeType(extension, content_type);
}

int32_t THttpApi2Server::Listen(int32_t port, bool https) {
  if (impl_->stopped) throw EHttpApiServer("The HTTP server was stopped");
  if (https && !impl_->ssl_context) {
    try {
      auto& context = impl_->ssl_context.emplace(ssl::context::tls_server);
      context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                          ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                          ssl::context::no_tlsv1_1);
      // TLS 1.2 offers forward-secret AEAD suites only (no CBC, no SHA-1), as the usual
      // "intermediate" server profile does; TLS 1.3 keeps its own suites.
      if (SSL_CTX_set_cipher_list(context.native_handle(), kTls12Ciphers) != 1)
        throw EHttpApiServer("No TLS 1.2 cipher suite available");
      context.use_certificate_chain_file(settings_.certificate_file);
      context.use_private_key_file(settings_.private_key_file, ssl::context::pem);
    } catch (const std::exception& e) {
      impl_->ssl_context.reset();
      throw EHttpApiServer(std::string("Certificate for the secure port: ") + e.what());
    }
  }
  auto info = std::make_unique<TPortInfo>();
  info->https = https;
  try {
    const tcp::endpoint endpoint(net::ip::make_address(settings_.listen_address),
                                 static_cast<uint16_t>(port));
    info->acceptor = std::make_unique<tcp::acceptor>(*impl_->io);
    info->acceptor->open(endpoint.protocol());
    info->acceptor->set_option(net::socket_base::reuse_address(true));
    info->acceptor->bind(endpoint);
    info->acceptor->listen(net::socket_base::max_listen_connections);
    info->port = info->acceptor->local_endpoint().port();
  } catch (const std::exception& e) {
    throw EHttpApiServer("Listen on " + settings_.listen_address + ":" + std::to_string(port) +
                         " failed: " + e.what());
  }
  TPortInfo& added = *info;
  {
    std::unique_lock lock(impl_->ports_lock);
    impl_->ports.push_back(std::move(info));
  }
  impl_->Accept(added);
  WriteLog(1, "HTTP_LISTEN " + settings_.listen_address + ":" + std::to_string(added.port) +
                  (https ? " https" : " http"));
  return added.port;
}

void THttpApi2Server::AddUrl(std::string_view root, int32_t port, bool https,
                             std::string_view domain) {
  const std::string url = HttpUrlOfRoot(root, port, https, domain);
  if (url.empty()) throw EHttpApiServer("HttpAddUrlToUrlGroup failed: no domain for " + std::string(root));
  if (port == 0) port = 80;
  TPortInfo* found = nullptr;
  {
    std::shared_lock lock(impl_->ports_lock);
    for (auto& info : impl_->ports)
      if (info->port == port && info->https == https) found = info.get();
  }
  if (!found) {
    Listen(port, https);
    std::shared_lock lock(impl_->ports_lock);
    found = impl_->ports.back().get();
  }
  std::unique_lock lock(impl_->ports_lock);
  found->roots.push_back(NormalizedRoot(root));
  WriteLog(1, "HTTP_ADD_URL " + url);
}

void THttpApi2Server::Start() {
  if (impl_->started || impl_->stopped) return;
  impl_->started = true;
  // Bodies and replies of a few hundred kilobytes and more are mapped blocks, unmapped when
  // freed: with the allocator's moving threshold they would come from its heaps after the
  // first large one was freed, and what a burst of them took would stay with the process.
  ::mallopt(M_MMAP_THRESHOLD, kMappedBlockSize);
  impl_->work.emplace(impl_->io->get_executor());
  const int32_t count = std::clamp(settings_.threads, 1, kMaxThreads);
  for (int32_t i = 0; i < count; ++i) impl_->threads.emplace_back([this] { impl_->Serve(); });
  for (int32_t i = 0; i < std::min(count, kIoThreads); ++i)
    impl_->io_threads.emplace_back([this] { impl_->RunIo(); });
}

void THttpApi2Server::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  const uint64_t one = 1;
  if (::write(impl_->stop_event, &one, sizeof one) != sizeof one)
    WriteLog(0, std::string("HTTP_STOP_ERROR ") + std::strerror(errno));
  impl_->work.reset();
  impl_->io->stop();
  for (std::thread& thread : impl_->threads) thread.join();
  impl_->threads.clear();
  for (std::thread& thread : impl_->io_threads) thread.join();
  impl_->io_threads.clear();
  // No thread runs now: the ports close, the connections waiting in the serving threads'
  // set or queue go, then those still waiting in Asio go with the handlers that hold them.
  std::unique_lock lock(impl_->ports_lock);
  for (auto& info : impl_->ports) info->acceptor.reset();
  std::vector<std::shared_ptr<TServable>> waiting;
  {
    std::lock_guard parked_lock(impl_->parked_lock);
    for (TServable* parked = impl_->parked_head; parked != nullptr; parked = parked->parked_next)
      waiting.push_back(std::move(parked->parked_self));
    impl_->parked_head = nullptr;
  }
  {
    std::lock_guard queue_lock(impl_->queue_lock);
    for (auto& queued : impl_->queue) waiting.push_back(std::move(queued));
    impl_->queue.clear();
  }
  waiting.clear();
  impl_->io.reset();
}

void THttpApi2Server::SetAuthenticationSchemes(uint32_t mask) {
  auth_schemes_ = mask;
  if (mask != 0) WriteLog(0, "HTTP_AUTH_SCHEMES_IGNORED " + std::to_string(mask));
}

std::string THttpApi2Server::AddUrlAuthorize(std::string_view root, int32_t port, bool https,
                                             std::string_view domain, bool remove) {
  const std::string url = HttpUrlOfRoot(root, port, https, domain);
  if (url.empty()) return "Invalid parameters";
  WriteLog(0, std::string(remove ? "HTTP_URL_RESERVATION_REMOVE " : "HTTP_URL_RESERVATION ") +
                  url + " (nothing to reserve on this platform)");
  return {};
}

int32_t THttpApi2Server::ConnectionCount() const { return impl_->connections.load(); }

int64_t THttpApi2Server::BodyBytesInFlight() const { return impl_->body_bytes.load(); }

}  // namespace qel
