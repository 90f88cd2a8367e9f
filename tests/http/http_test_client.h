// Clients for the HTTP server tests, on loopback only: a raw socket for what a well-bred
// client would never send (pipelined, oversized or stalled requests), and libcurl for the
// ordinary ones. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace qel::testing {

// Owns one blocking socket from construction to destruction; copying is deleted because two owners
// would close the same descriptor. Bytes that ReadReplies receives past the replies asked for wait
// in pending_ for its next call; ReadUntilClosed reads the socket alone and does not hand them
// out.
class RawConnection {
 public:
  // From the loopback source address given ("": the system's choice).
  explicit RawConnection(int port, const char* source = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (*source != '\0') {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &local.sin_addr);
      // Binding before connect fixes the source address; the port stays 0, so the system picks
      // one. On failure connected_ stays false and the destructor still closes the socket.
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // Small pieces leave at once instead of being held back until earlier ones are acknowledged.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return connected_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
      // end the test process. A short send is normal, so the loop goes on with the rest.
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }

  // Reads until the peer closes or the time is up; true when it closed.
  bool ReadUntilClosed(std::string& bytes, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const int result = WaitReadable(deadline);
      if (result <= 0) return false;
      char block[65536];
      const ssize_t got = ::recv(fd_, block, sizeof block, 0);
      // An orderly close gives 0 and a reset gives a negative result; both count as closed. What
      // arrived before stays in the caller's text.
      if (got <= 0) return true;
      bytes.append(block, static_cast<size_t>(got));
    }
  }

  // Reads until `bytes` holds `count` complete replies with a Content-Length each (or
  // the time is up); answers the replies' bodies.
  std::vector<std::string> ReadReplies(size_t count, std::chrono::milliseconds limit,
                                       std::vector<int>* statuses = nullptr) {
    std::vector<std::string> bodies;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (bodies.size() < count) {
      const size_t head_end = pending_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::string head = pending_.substr(0, head_end);
        size_t length = 0;
        const size_t at = Lower(head).find("\r\ncontent-length:");
        // The 17 skips the line break and "content-length:"; lowering keeps the length, so the
        // offset also fits the original head. Without the header the length stays 0 and the reply
        // ends at its blank line.
        if (at != std::string::npos) length = std::stoul(head.substr(at + 17));
        // For "HTTP/1.1 200 OK", "Content-Length: 2" and the body "ok", head_end is 34, so the
        // reply is complete at 34 + 4 + 2 = 40 bytes. Anything beyond belongs to the next
        // pipelined reply.
        if (pending_.size() >= head_end + 4 + length) {
          if (statuses) statuses->push_back(std::stoi(head.substr(9, 3)));
          bodies.push_back(pending_.substr(head_end + 4, length));
          pending_.erase(0, head_end + 4 + length);
          continue;
        }
      }
      // Time up, a poll error or a close ends the wait with the bodies gathered so far, so a
      // caller must check how many came back.
      if (WaitReadable(deadline) <= 0) break;
      char block[65536];
      const ssize_t got = ::recv(fd_, block, sizeof block, 0);
      if (got <= 0) break;
      pending_.append(block, static_cast<size_t>(got));
    }
    return bodies;
  }

  static std::string Lower(std::string text) {
    // The cast matters: tolower is undefined for a negative char, which bytes above 127 can be.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

 private:
  int WaitReadable(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Recomputed from one deadline at each call, so many small reads cannot stretch the limit. A
    // negative timeout would make poll wait forever, hence the early 0.
    if (left.count() <= 0) return 0;
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(left.count()));
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

struct CurlReply {
  long status = 0;
  std::string body;
  std::string headers;  // the raw header lines of the final reply
  long connects = 0;    // new connections the transfer made (0: one was reused)
  CURLcode code = CURLE_OK;

  std::string Header(std::string_view name) const {
    const std::string lower = RawConnection::Lower(headers);
    // The leading line feed ties the name to the start of a line, so "length" does not match
    // inside "Content-Length". A missing header and an empty one both give the empty text.
    const std::string key = "\n" + RawConnection::Lower(std::string(name)) + ":";
    const size_t at = lower.find(key);
    if (at == std::string::npos) return {};
    size_t start = at + key.size();
    while (start < headers.size() && headers[start] == ' ') ++start;
    return headers.substr(start, headers.find('\r', start) - start);
  }
};

// One libcurl handle: consecutive requests reuse its connection.
class CurlClient {
 public:
  CurlClient() : curl_(curl_easy_init()) {}
  ~CurlClient() {
    curl_slist_free_all(list_);
    curl_easy_cleanup(curl_);
  }
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  CURL* Handle() { return curl_; }

  CurlReply Request(const std::string& url, const std::string& method = "GET",
                    const std::string& body = {},
                    std::initializer_list<std::string> headers = {}) {
    CurlReply reply;
    // libcurl keeps the pointer to this list rather than a copy, so it is freed only here, before
    // the next request, or in the destructor.
    curl_slist_free_all(list_);
    list_ = nullptr;
    for (const std::string& header : headers) list_ = curl_slist_append(list_, header.c_str());
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list_);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    // Keeps "/../" and "/./" in the path, which libcurl would otherwise resolve before sending.
    curl_easy_setopt(curl_, CURLOPT_PATH_AS_IS, 1L);
    // Options stay on the handle between requests; null takes away the method an earlier call
    // left.
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method == "GET" ? nullptr : method.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
    if (method == "POST" || method == "PUT") {
      // The body is not copied, so it must outlive the transfer; the explicit size lets it hold
      // zero bytes.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, method == "GET" ? 1L : 0L);
      if (method != "GET") curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Append);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply.headers);
    reply.code = curl_easy_perform(curl_);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &reply.connects);
    // An interim reply such as 100 Continue puts its head into the same text; only the last one is
    // kept.
    const size_t last = reply.headers.rfind("HTTP/");
    if (last != std::string::npos && last > 0) reply.headers.erase(0, last);
    return reply;
  }

 private:
  static size_t Append(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    // Returning fewer bytes than were given would make libcurl abort the transfer.
    return size * count;
  }

  CURL* curl_;
  curl_slist* list_ = nullptr;
};

}  // namespace qel::testing
