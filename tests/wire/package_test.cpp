/*
 * Exercises the package layer between two connected ends: one end is a TqelPackage, the other a
 * raw peer whose bytes the test controls. The receiving side is checked for recognising
 * signatures, reading typed values, and telling a slow peer from a closed one by the class of the
 * error. The sending side is checked for buffering, streams and the "RECVOK" handshake after the
 * end marker. Where much data flows, a second thread drains the peer, because a sender whose bytes
 * nobody reads can block. The buffer settings are shared by all packages, so the fixture that
 * changes them puts them back.
 */
#include "wire/package.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ansi.h"
#include "platform/temp_folder.h"
#include "stream/buffer_manager.h"
#include "wire/package_errors.h"
#include "wire/package_fixture.h"

namespace qel {
namespace {

using test::Hex;
using test::PackagePair;

const std::string& ReceiveErrorText() {
  static const std::string text =
      "Erro recebendo dados do servidor.A rede pode estar temporariamente lenta ou "
      "danificada.Se o problema persistir contate o Administrador de Rede";
  return text;
}

const std::string& NoConnectionText() {
  // This text holds accented letters and goes through Ansi to match the message in the error; the
  // receive text above is plain ASCII and needs no conversion.
  static const std::string text = Ansi(
      "Sem conexão com o servidor.O sistema pode estar desconfigurado ou o servidor "
      "inacessível.Aguarde e tente novamente.Se o problema persistir contate o "
      "Administrador do Sistema");
  return text;
}

struct SignatureCase {
  const char* name;
  std::string bytes;
  int32_t kind;
};

void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.name; }

// Built on first use, which matters because INSTANTIATE_TEST_SUITE_P asks for the cases while
// static objects are still being initialised. Unknown, incomplete and absent signatures, and the
// keep-alive "PING", all give kSigNone.
const std::vector<SignatureCase>& SignatureCases() {
  static const std::vector<SignatureCase> cases = {
      {"Package", "QEL1", kSigPackage},
      {"Close", "QELC", kSigClose},
      {"StillWaiting", "QELF", kSigStillWaiting},
      {"FileTransfer", "QLFT", kSigFileTransfer},
      {"Locator", "QLLS", kSigLocator},
      {"HttpGet", "GET ", kSigHttpGet},
      {"HttpPost", "POST", kSigHttpPost},
      {"HttpPut", "PUT ", kSigHttpPut},
      {"HttpDelete", "DELE", kSigHttpDelete},
      {"Notification", "QELN", kSigNotification},
      {"KeepAlive", "PING", kSigNone},
      {"UnknownBytes", "ABCD", kSigNone},
      {"LowerCase", "qel1", kSigNone},
      {"BinaryBytes", Hex("00 FF 10 80"), kSigNone},
      {"OnlyTwoBytes", "QE", kSigNone},
      {"Nothing", "", kSigNone},
  };
  return cases;
}

class SignatureTest : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(SignatureTest, ReadsTheKind) {
  PackagePair pair;
  // For the empty case nothing is sent, and the answer comes from the 150 ms running out on an
  // open connection.
  if (!GetParam().bytes.empty()) pair.Peer().Send(GetParam().bytes);
  EXPECT_EQ(pair.Package().RecvSignature(150), GetParam().kind);
}

// The case names become part of the test names, so they have to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Signatures, SignatureTest, ::testing::ValuesIn(SignatureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PackageTest, SignatureSplitAcrossSegmentsIsPutTogether) {
  const std::vector<std::vector<std::string>> splits = {
      {"Q", "EL1"}, {"QE", "L1"}, {"QEL", "1"}, {"Q", "E", "L", "1"}};
  for (const auto& pieces : splits) {
    PackagePair pair;
    // The pauses of 20 ms make the pieces likely to arrive in separate reads. The end marker
    // follows at once, so a signature read that took more than its four bytes would damage the
    // marker read after it.
    std::thread sender([&] {
      for (const std::string& piece : pieces) {
        pair.Peer().Send(piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      pair.Peer().Send(Hex("EC 03 00 00"));
    });
    EXPECT_EQ(pair.Package().RecvSignature(5000), kSigPackage) << pieces.size();
    // The stream is still in step: the marker after the signature reads whole.
    EXPECT_EQ(pair.Package().ReadMarker(), kMarkerEnd);
    sender.join();
  }
}

TEST(PackageTest, ClosedPeerGivesKindSeven) {
  PackagePair pair;
  pair.Peer().Close();
  EXPECT_EQ(pair.Package().RecvSignature(5000), kSigClosed);
}

TEST(PackageTest, PartOfASignatureThenCloseGivesKindSeven) {
  PackagePair pair;
  // The same two bytes on an open connection give kSigNone in the table above; here the close
  // decides the answer.
  pair.Peer().Send("QE");
  pair.Peer().Close();
  EXPECT_EQ(pair.Package().RecvSignature(5000), kSigClosed);
}

TEST(PackageTest, AcknowledgementIsRecvok) {
  PackagePair pair;
  pair.Package().SendAck();
  EXPECT_EQ(pair.Peer().ReceiveExactly(6), "RECVOK");
}

TEST(PackageTest, PeerThatNeverConfirmsFailsTheSend) {
  struct Case {
    const char* name;
    std::string answer;
  } const cases[] = {{"silence", ""}, {"wrong answer", "RECVNO"}, {"short answer", "RECV"}};
  for (const Case& c : cases) {
    PackagePair pair;
    pair.Package().SendSignature();
    // The answer is already waiting when the end marker is sent. A wrong or short one fails in the
    // same way as silence.
    if (!c.answer.empty()) pair.Peer().Send(c.answer);
    try {
      pair.Package().SendEndOfPackage(200);
      ADD_FAILURE() << c.name;
    } catch (const EPackageError& e) {
      EXPECT_STREQ(e.what(), "Could not send data package (other peer did not confirm)") << c.name;
      EXPECT_EQ(e.ClassName(), "EPackageError");
    }
    // A failed confirmation still returns the package to idle, so the state does not stay in the
    // middle of a send.
    EXPECT_EQ(pair.Package().SendState(), kSendIdle) << c.name;
    // The signature and end marker did reach the peer: the failure concerns the missing
    // confirmation, not the sending.
    EXPECT_EQ(pair.Peer().ReceiveExactly(8), "QEL1" + Hex("EC 03 00 00")) << c.name;
  }
}

// A channel whose ends agree to go without "RECVOK": the end marker is the last thing
// sent, nothing is waited for after it, and acknowledging sends nothing.
TEST(PackageTest, AnUnacknowledgedPackageNeitherWaitsForNorSendsRecvok) {
  PackagePair pair;
  pair.Package().SetAcknowledged(false);
  pair.Package().SendSignature();
  pair.Package().SendEndOfPackage(2000);  // a silent peer: no "not confirmed"
  EXPECT_EQ(pair.Package().SendState(), kSendIdle);
  EXPECT_EQ(pair.Peer().ReceiveExactly(8), "QEL1" + kEnd);
  // Must put nothing on the wire. Stray "RECVOK" bytes would come ahead of the second package and
  // spoil the next eight-byte comparison.
  pair.Package().SendAck();
  pair.Package().SendSignature();
  pair.Package().SendEndOfPackage(2000);
  EXPECT_EQ(pair.Peer().ReceiveExactly(8), "QEL1" + kEnd);
  // The setting can be changed between packages, and acknowledging then sends its six bytes again.
  pair.Package().SetAcknowledged(true);
  pair.Package().SendAck();
  EXPECT_EQ(pair.Peer().ReceiveExactly(6), "RECVOK");
}

TEST(PackageTest, PeerThatClosesBeforeConfirmingIsALostConnection) {
  PackagePair pair;
  pair.Package().SendSignature();
  // The close comes while the package is open, so the end of package meets a lost connection. That
  // has its own error class, apart from the "did not confirm" error of a peer that stays
  // connected.
  pair.Peer().Close();
  try {
    pair.Package().SendEndOfPackage(2000);
    FAIL();
  } catch (const ENoConnectionError& e) {
    EXPECT_EQ(e.Message(), NoConnectionText());
    EXPECT_EQ(e.ClassName(), "ENoConnectionError");
  }
}

TEST(PackageTest, ReadThatDoesNotCompleteInTimeIsAReceiveError) {
  PackagePair pair;
  pair.Package().SetTimeout(100);
  EXPECT_EQ(pair.Package().Timeout(), 100);
  // Two of the four requested bytes, on a connection that stays open, so the read can end only by
  // its timeout.
  pair.Peer().Send("ab");
  char bytes[4];
  try {
    pair.Package().ReadBuffer(bytes, 4);
    FAIL();
  } catch (const EPackageError& e) {
    EXPECT_EQ(e.Message(), ReceiveErrorText());
  }
  // ReadExact reports a timeout by returning false, where ReadBuffer throws.
  EXPECT_FALSE(pair.Package().ReadExact(bytes, 4, 50));
}

TEST(PackageTest, ReadFromAClosedPeerIsALostConnection) {
  PackagePair pair;
  pair.Peer().Send("ab");
  // Differs from the previous test just by this close, which turns the receive error into a lost
  // connection.
  pair.Peer().Close();
  char bytes[4];
  try {
    pair.Package().ReadBuffer(bytes, 4);
    FAIL();
  } catch (const ENoConnectionError& e) {
    EXPECT_EQ(e.Message(), NoConnectionText());
  }
}

TEST(PackageTest, ReadsIntegersAndBlocks) {
  PackagePair pair;
  // In order: 42, marker 1000 (E8 03), a block of length 3 with "abc", and a block of length 0,
  // which reads as an empty string without an error.
  pair.Peer().Send(Hex("2A 00 00 00  E8 03 00 00  03 00 00 00") + "abc" + Hex("00 00 00 00"));
  EXPECT_EQ(pair.Package().ReadInt32(), 42);
  pair.Package().ExpectMarker(kMarkerText);
  EXPECT_EQ(pair.Package().ReadBlock(), "abc");
  EXPECT_EQ(pair.Package().ReadBlock(), "");
}

TEST(PackageTest, UnexpectedValuesAreInconsistent) {
  PackagePair pair;
  // Three wrong values, read one after the other: marker 1001 where 1000 is expected, 131 where
  // 132 is expected, and a block length of -1. A failed check has consumed its four bytes, so the
  // next step sees the next value.
  pair.Peer().Send(Hex("E9 03 00 00  83 00 00 00  FF FF FF FF"));
  const auto expect_inconsistent = [](const std::function<void()>& step) {
    try {
      step();
      ADD_FAILURE();
    } catch (const EPackageError& e) {
      EXPECT_STREQ(e.what(), "Inconsistent package communication");
    }
  };
  expect_inconsistent([&] { pair.Package().ExpectMarker(kMarkerText); });
  expect_inconsistent([&] { pair.Package().ExpectInt32(132); });
  expect_inconsistent([&] { pair.Package().ReadBlock(); });
}

TEST(PackageTest, ForgedLengthCostsTheSenderNotTheReceiver) {
  // 2 GB announced, 10 bytes sent: the read fails on time without reserving the 2 GB.
  PackagePair pair;
  pair.Package().SetTimeout(150);
  // The length is 2147483647, the largest a signed 32-bit integer holds, so it passes as a
  // non-negative length and the read ends by timeout instead.
  pair.Peer().Send(Hex("FF FF FF 7F") + "0123456789");
  EXPECT_THROW(pair.Package().ReadBlock(), EPackageError);
}

TEST(PackageTest, NotificationIsATextAnIntegerAndAByte) {
  PackagePair pair;
  // After the signature come marker 1000 with a counted text, a four-byte integer and a single
  // byte. There is no end marker to read.
  pair.Peer().Send("QELN" + Hex("E8 03 00 00  03 00 00 00") + "msg" + Hex("2A 00 00 00  01"));
  ASSERT_EQ(pair.Package().RecvSignature(5000), kSigNotification);
  std::string text;
  int32_t value = 0;
  uint8_t flag = 0;
  pair.Package().ReadNotification(text, value, flag);
  EXPECT_EQ(text, "msg");
  EXPECT_EQ(value, 42);
  EXPECT_EQ(flag, 1);
}

TEST(PackageTest, LargeWritesArriveWhole) {
  PackagePair pair;
  std::string bytes(1 << 20, '\0');
  // The term i / 977 shifts the pattern as it goes, so it does not simply repeat after 256 bytes
  // and a lost or swapped block shows up.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + i / 977);
  std::string received;
  // The peer reads while the package writes: a megabyte may not fit the socket buffers, and the
  // write could then block for good.
  std::thread reader([&] { received = pair.Peer().ReceiveExactly(bytes.size() + 3, 20000); });
  // Three bytes first, then a write far larger than the usual buffer: what is already buffered has
  // to leave ahead of the large block.
  pair.Package().WriteRaw("abc");
  pair.Package().WriteRaw(bytes);
  pair.Package().Flush();
  reader.join();
  EXPECT_TRUE(received == "abc" + bytes);
}

// Send buffers of their own and from the package pool, at the pool's usual block size and
// at a small one that many small items overflow.
class SendBufferTest : public ::testing::TestWithParam<std::pair<bool, int32_t>> {
 protected:
  void SetUp() override {
    // Set before a test creates its PackagePair, so that the package works with the parameters
    // under test.
    SetUseBufferManager(GetParam().first);
    SetPackageBufferSize(GetParam().second);
  }
  void TearDown() override {
    // These settings outlive the test, so the values that other tests expect are put back.
    SetUseBufferManager(false);
    SetPackageBufferSize(65536);
  }
};

TEST_P(SendBufferTest, ManySmallItemsArriveInOrder) {
  EXPECT_EQ(PackageBufferSize(), GetParam().second);
  PackagePair pair;
  // 20000 markers of four bytes make 80000 bytes, more than the larger buffer of 65536, so even
  // that one has to be sent on the way.
  constexpr int kItems = 20000;
  std::string expected;
  for (int i = 0; i < kItems; ++i) {
    // WriteMarker takes any integer here. Item 300, for example, arrives as 2C 01 00 00, so a lost
    // or reordered item shows.
    expected += std::string{static_cast<char>(i), static_cast<char>(i >> 8), 0, 0};
  }
  std::string received;
  std::thread reader([&] { received = pair.Peer().ReceiveExactly(expected.size(), 20000); });
  for (int i = 0; i < kItems; ++i) pair.Package().WriteMarker(i);
  pair.Package().Flush();
  reader.join();
  EXPECT_TRUE(received == expected);
}

// A package larger than the send buffer goes out whole and in order; a pool block is held
// only while its package is being sent, a buffer of the package's own from its first
// write on.
TEST_P(SendBufferTest, BufferIsHeldWhileAPackageIsSent) {
  PackagePair pair;
  EXPECT_FALSE(pair.Package().HoldsSendBuffer());
  // 196625 bytes, three usual buffers and 17 more, so the item ends inside a buffer and not on its
  // edge.
  std::string item(3 * 65536 + 17, '\0');
  for (size_t i = 0; i < item.size(); ++i) item[i] = static_cast<char>(i * 7 + i / 251);
  // The second round starts after the buffer was returned or kept, and shows that the package can
  // send again from either state.
  for (int round = 0; round < 2; ++round) {
    std::string received;
    const size_t expected_size = 4 + 4 + 4 + item.size() + 4;
    std::thread reader([&] {
      received = pair.Peer().ReceiveExactly(expected_size, 20000);
      // Confirms from the reader thread once everything has arrived, as the main thread is then
      // waiting inside SendEndOfPackage.
      pair.Peer().Send("RECVOK");
    });
    pair.Package().SendSignature();
    pair.Package().WriteMarker(kMarkerText);
    EXPECT_TRUE(pair.Package().HoldsSendBuffer());
    pair.Package().WriteBlock(item);
    pair.Package().SendEndOfPackage(20000);
    reader.join();
    // The length 196625 is 11 00 03 00 on the wire; the top byte can be a constant 0 because the
    // size is below 2^24.
    const std::string length{static_cast<char>(item.size()), static_cast<char>(item.size() >> 8),
                             static_cast<char>(item.size() >> 16), 0};
    EXPECT_TRUE(received == "QEL1" + Hex("E8 03 00 00") + length + item + test::kEnd);
    // With the pool the block has gone back after the confirmed package; a buffer of the package's
    // own stays for the next one.
    EXPECT_EQ(pair.Package().HoldsSendBuffer(), !GetParam().first);
  }
}

INSTANTIATE_TEST_SUITE_P(Buffers, SendBufferTest,
                         ::testing::Values(std::make_pair(false, 65536), std::make_pair(true, 65536),
                                           std::make_pair(true, 4096)),
                         [](const auto& info) {
                           return std::string(info.param.first ? "Pool" : "Own") +
                                  std::to_string(info.param.second);
                         });

TEST(PackageTest, WriteStreamSendsFromThePosition) {
  PackagePair pair;
  TMemoryStream stream;
  stream.WriteBuffer("0123456789", 10);
  stream.SetPosition(3);
  pair.Package().WriteStream(stream, 4);
  // The write moves the stream from 3 to 7. Three bytes remain, so the next request for four is
  // refused.
  EXPECT_EQ(stream.Position(), 7);
  try {
    pair.Package().WriteStream(stream, 4);
    FAIL();
  } catch (const EPackageError& e) {
    EXPECT_STREQ(e.what(),
                 "Size mismatch at TqelPackage.WriteStream. Requested size is bigger than "
                 "source stream size");
  }
  pair.Package().Flush();
  EXPECT_EQ(pair.Peer().ReceiveExactly(4), "3456");
}

// A stream that claims more bytes than it gives.
class ShortStream : public TStream {
 public:
  // Hands out at most the three bytes of "abc" and then 0, whatever was asked for: a request for
  // 50 gives 3.
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = std::min<int64_t>(count, 3 - position_);
    if (n <= 0) return 0;
    std::memcpy(buffer, "abc" + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, SeekOrigin origin) override {
    // Seeking to the end reports 103 without moving the position, so a size taken this way
    // promises far more than Read delivers.
    if (origin == SeekOrigin::kEnd) return 103;
    position_ = origin == SeekOrigin::kBeginning ? offset : position_ + offset;
    return position_;
  }
  void SetSize(int64_t) override {}

 private:
  int64_t position_ = 0;
};

TEST(PackageTest, WriteStreamSendsOtherStreamsThroughABuffer) {
  testing::TempFolder folder;
  {
    TFileStream file(folder / "data.bin", TFileStream::Mode::kCreate);
    file.WriteBuffer(std::string(100000, 'f').data(), 100000);
    file.WriteBuffer("tail", 4);
    // Of the 100004 bytes, 99004 remain after this position: 99000 times 'f' and the "tail", which
    // shows that the copy runs to the very end.
    file.SetPosition(1000);
    PackagePair pair;
    std::string received;
    std::thread reader([&] { received = pair.Peer().ReceiveExactly(99004, 20000); });
    pair.Package().WriteStream(file, 99004);
    pair.Package().Flush();
    reader.join();
    EXPECT_TRUE(received == std::string(99000, 'f') + "tail");
  }
  ShortStream short_stream;
  PackagePair pair;
  try {
    // Fifty bytes fit the claimed size of 103, so the size check passes. The stream then runs dry
    // after three bytes, which must raise the receive error instead of sending a short item.
    pair.Package().WriteStream(short_stream, 50);
    FAIL();
  } catch (const EPackageError& e) {
    EXPECT_EQ(e.Message(), ReceiveErrorText());
  }
}

TEST(PackageTest, ErrorClassesCarryTheirMessages) {
  // Returns class name and message of what the function throws. If it returned normally the pair
  // would be empty and the comparison would fail.
  const auto text_of = [](void (*raise)()) -> std::pair<std::string, std::string> {
    try {
      raise();
    } catch (const Exception& e) {
      return {e.ClassName(), e.Message()};
    }
    return {};
  };
  EXPECT_EQ(text_of(RaiseNoDataError),
            std::make_pair(std::string("ENoDataError"),
                           Ansi("Tempo limite alcançado ao aguardando sua requisição.O servidor "
                                "pode estar muito carregado.Aguarde e tente novamente.Se o "
                                "problema persistir contate o Administrador do Sistema")));
  EXPECT_EQ(text_of(RaiseNoConnectionError),
            std::make_pair(std::string("ENoConnectionError"), NoConnectionText()));
  EXPECT_EQ(text_of(RaiseReceiveError),
            std::make_pair(std::string("EPackageError"), ReceiveErrorText()));
  EXPECT_EQ(text_of(RaiseNotConfirmed),
            std::make_pair(std::string("EPackageError"),
                           std::string("Could not send data package (other peer did not "
                                       "confirm)")));
}

}  // namespace
}  // namespace qel
