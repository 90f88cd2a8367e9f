// The broker's file service on its binary port: byte ranges, lists of requests and
// listings of "files/", and names that try to leave the folder. One broker serves the
// whole suite.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/broker_fixture.h"
#include "foundation/byte_stream.h"
#include "wire/client_conn.h"
#include "wire/file_request.h"
#include "wire/package.h"
#include "wire/package_errors.h"
#include "wire/package_reader.h"
#include "wire/package_writer.h"

namespace qel::test {
namespace {

// Offset and length start at -1, so an answer that was never read cannot pass for the 0 and 0 of a
// missing file.
struct FileAnswer {
  int32_t offset = -1;
  int32_t length = -1;
  std::string bytes;
};

// Kind 2 reads bytes and kind 3 lists names; kinds 4 and 5 open and close a list. With the default
// offset and length of 0 a read covers the whole file.
TqelFileRequest Request(uint8_t kind, const std::string& name, int32_t offset = 0,
                        int32_t length = 0) {
  TqelFileRequest request;
  request.SetKind(kind);
  request.SetFileName(name);
  request.SetStartOffset(offset);
  request.SetLength(length);
  return request;
}

class FileServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new BrokerFolder();
    const fs::path files = fs::path(folder_->Path()) / "files";
    fs::create_directories(files / "apps");
    testing::WriteFile(files / "apps" / "sales.qel", "0123456789");
    testing::WriteFile(files / "apps" / "sales.qel.upd", "[Attributes]\r\n");
    testing::WriteFile(files / "apps" / "Other.UPD", "x");
    testing::WriteFile(files / "readme.txt", "hello");
    testing::WriteFile(fs::path(folder_->Path()) / "secret.txt", "do not serve");
    // The link lies inside "files/" but its target lies beside it, so a check of the name alone
    // would let it through.
    fs::create_symlink(fs::path(folder_->Path()) / "secret.txt", files / "link.txt");
    port_ = std::to_string(FreePort());
    // The suite owns the released process until TearDownTestSuite deletes it, before the folder it
    // was started from.
    broker_ = folder_->Start({"-PORT", port_, "-NOMSG"}).release();
    // Each test connects straight away, so the port must be served before the first one runs.
    ASSERT_TRUE(folder_->WaitForLine("BROKER_STARTED")) << folder_->Stderr();
  }
  static void TearDownTestSuite() {
    delete broker_;
    delete folder_;
  }

  // One package of requests (more than one: opened by kind 4, closed by kind 5) and the
  // answers read back in order.
  std::vector<FileAnswer> Ask(const std::vector<TqelFileRequest>& requests) {
    TClientConn conn("127.0.0.1:" + port_, true);
    TqelPackage package(conn);
    TqelPackageWriter writer(package);
    writer.BeginFileTransfer();
    for (const auto& request : requests) writer.WriteFileRequest(request);
    writer.EndFileTransfer();
    TqelPackageReader reader(package);
    std::vector<FileAnswer> answers;
    // The opening request of kind 4 names a file and is answered; the closing one of kind 5 is
    // not. Four requests thus bring three answers, while a lone request brings one. The list must
    // not be empty, as size() - 1 is unsigned.
    const std::size_t count = requests.size() == 1 ? 1 : requests.size() - 1;
    for (std::size_t i = 0; i < count; ++i) {
      FileAnswer answer;
      TMemoryStream bytes;
      reader.ReadFileData(bytes, answer.offset, false, answer.length);
      answer.bytes = bytes.ToString();
      answers.push_back(answer);
    }
    return answers;
  }
  FileAnswer AskOne(uint8_t kind, const std::string& name, int32_t offset = 0,
                    int32_t length = 0) {
    auto answers = Ask({Request(kind, name, offset, length)});
    return answers.empty() ? FileAnswer{} : answers.front();
  }

  static BrokerFolder* folder_;
  static TProcess* broker_;
  static std::string port_;
};

BrokerFolder* FileServiceTest::folder_ = nullptr;
TProcess* FileServiceTest::broker_ = nullptr;
std::string FileServiceTest::port_;

TEST_F(FileServiceTest, ServesByteRangesOfAFile) {
  struct Case {
    int32_t offset, length;
    std::string bytes;
  };
  // A length of 0 reads to the end, so offset 6 gives "6789", and a length past the end is cut, so
  // 8 with 100 gives "89". An offset at or past the end, a negative offset or a negative length
  // gives no bytes.
  const Case cases[] = {
      {0, 0, "0123456789"}, {3, 4, "3456"}, {6, 0, "6789"}, {8, 100, "89"},
      {10, 0, ""},          {11, 0, ""},    {-1, 5, ""},    {2, -3, ""},
  };
  for (const auto& c : cases) {
    const FileAnswer answer = AskOne(2, "apps\\sales.qel", c.offset, c.length);
    EXPECT_EQ(answer.bytes, c.bytes) << c.offset << "," << c.length;
    EXPECT_EQ(answer.length, static_cast<int32_t>(c.bytes.size())) << c.offset;
    // The offset comes back as it was asked for, even where no bytes do: 11 stays 11.
    EXPECT_EQ(answer.offset, c.offset);
  }
}

TEST_F(FileServiceTest, AListOfRequestsIsAnsweredInOrder) {
  // The missing file keeps its place with an empty answer, so answers still match requests by
  // position.
  const auto answers = Ask({Request(4, "readme.txt"), Request(2, "apps/sales.qel", 5),
                            Request(2, "missing.bin"), Request(5, "")});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].bytes, "hello");
  EXPECT_EQ(answers[1].bytes, "56789");
  EXPECT_EQ(answers[2].length, 0);
  EXPECT_EQ(answers[2].bytes, "");
}

TEST_F(FileServiceTest, ListsTheNamesThatMatchAPattern) {
  // The match ignores case, as "Other.UPD" shows. Names come sorted, without their folder, each
  // ended by CR LF.
  EXPECT_EQ(AskOne(3, "apps\\*.upd").bytes, "Other.UPD\r\nsales.qel.upd\r\n");
  // Folders and links are listed by name too, although a read of either is answered empty.
  EXPECT_EQ(AskOne(3, "*").bytes, "apps\r\nlink.txt\r\nreadme.txt\r\n");
  // A pattern without a wildcard lists the one name it equals, and the largest length must not
  // disturb the listing.
  EXPECT_EQ(AskOne(3, "apps\\sales.qel", 0, 2147483647).bytes, "sales.qel\r\n");
  EXPECT_EQ(AskOne(3, "..\\*").bytes, "");
  EXPECT_EQ(AskOne(3, "/etc/*").bytes, "");
}

TEST_F(FileServiceTest, NamesOutsideTheFolderAreAnsweredLikeMissingFiles) {
  // "link.txt" and "apps" do exist under "files/", yet their answers must equal that of
  // "missing.bin", so a client cannot tell the cases apart.
  for (const char* name : {"../secret.txt", "..\\secret.txt", "apps/../../secret.txt",
                           "/etc/passwd", "link.txt", "missing.bin", "apps"}) {
    const FileAnswer answer = AskOne(2, name);
    EXPECT_EQ(answer.offset, 0) << name;
    EXPECT_EQ(answer.length, 0) << name;
    EXPECT_EQ(answer.bytes, "") << name;
  }
  // The broker serves on.
  EXPECT_EQ(AskOne(2, "readme.txt").bytes, "hello");
}

}  // namespace
}  // namespace qel::test
