/*
 * Checks that a server instance is named by a checksum of its program folder, that its number is
 * the same value, and that the queue log folder exists beside the program.
 */
#include "server/server_instance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/program.h"

namespace qel {
namespace {

TEST(ServerInstance, NameIsTheCrcOfTheFolder) {
  // CRC-32 from 0xFFFFFFFF without the final inversion, worked out apart.
  EXPECT_EQ(InstanceNameFor("/opt/qel/"), "IPC_2369381597");
  EXPECT_EQ(InstanceNameFor("/"), "IPC_2251042091");
  EXPECT_NE(InstanceNameFor("/opt/qel/"), InstanceNameFor("/opt/qel2/"));
}

TEST(ServerInstance, ProgramFolderGivesNameAndNumber) {
  EXPECT_EQ(InstanceName(), InstanceNameFor(platform::ProgramFolder()));
  // The name prints the number unsigned: 2369381597 lies above 2147483647 and would come out
  // negative from a signed 32-bit value.
  EXPECT_EQ(InstanceName(), "IPC_" + std::to_string(static_cast<uint32_t>(InstanceNumber())));
}

TEST(ServerInstance, QueueLogFolderIsMadeBesideTheProgram) {
  const std::string& folder = QueueLogFolder();
  EXPECT_EQ(folder, platform::ProgramFolder() + "queuelog/");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

}  // namespace
}  // namespace qel
