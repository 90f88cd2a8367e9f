/*
 * Plays a locator server on a thread of its own: for each prepared reply it accepts one
 * connection, reads one length-prefixed question, records it and sends the reply. Requests joins
 * the thread before it reads the recorded questions, which is why the list needs no lock.
 */
#include "wire/locator_responder_fixture.h"

namespace qel::test {
namespace {

constexpr std::size_t kQuestionHead = 12;  // "QLLS", marker 1000, text length
constexpr uint32_t kMaxQuestion = 65536;

}  // namespace

std::string Int32(int32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<char>((static_cast<uint32_t>(value) >> (8 * i)) & 0xFF);
  }
  return bytes;
}

LocatorResponder::LocatorResponder(std::vector<std::string> replies)
    : replies_(std::move(replies)), thread_([this] { Serve(); }) {}

LocatorResponder::~LocatorResponder() {
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> LocatorResponder::Requests() {
  if (thread_.joinable()) thread_.join();
  return requests_;
}

void LocatorResponder::Serve() {
  for (const std::string& reply : replies_) {
    const int fd = listener_.Accept();
    if (fd < 0) return;
    RawClient peer(RawClient::Adopt{}, fd);
    std::string request = peer.ReceiveExactly(kQuestionHead);
    if (request.size() < kQuestionHead) return;
    uint32_t length = 0;
    // Bytes 8 to 11 hold the text length, lowest byte first: 2C 01 00 00 gives 300.
    for (int i = 0; i < 4; ++i) length |= static_cast<uint32_t>(static_cast<uint8_t>(request[8 + i])) << (8 * i);
    if (length > kMaxQuestion) return;
    request += peer.ReceiveExactly(length);
    requests_.push_back(request);
    peer.Send(Int32(1000) + Int32(static_cast<int32_t>(reply.size())) + reply);
    // Keeps this end open until the client closes or the wait runs out; peer then closes it on
    // leaving the loop body.
    peer.SeesClose();
  }
}

}  // namespace qel::test
