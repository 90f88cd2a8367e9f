/*
 * Checks the helpers of TqelServerCommand that pick a log by call duration, build error texts and
 * take method names apart. They are called on the class itself, so no server or command object is
 * needed.
 */
#include "server/pipeline/server_command.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(CallsLog, FinishedCallsGoToTheLogOfTheirDuration) {
  EXPECT_EQ(TqelServerCommand::CallsLogName(0), "CALLS");
  EXPECT_EQ(TqelServerCommand::CallsLogName(19999), "CALLS");
  // Each limit belongs to the slower log: 19999 is still CALLS, 20000 is not, and 60000 already
  // leaves CALLS_SLOW.
  EXPECT_EQ(TqelServerCommand::CallsLogName(20000), "CALLS_SLOW");
  EXPECT_EQ(TqelServerCommand::CallsLogName(25000), "CALLS_SLOW");
  EXPECT_EQ(TqelServerCommand::CallsLogName(59999), "CALLS_SLOW");
  EXPECT_EQ(TqelServerCommand::CallsLogName(60000), "CALLS_VERYSLOW");
  EXPECT_EQ(TqelServerCommand::CallsLogName(61000), "CALLS_VERYSLOW");
}

TEST(ServerCommandNames, ErrorTextFirstNamePartAndSystemNames) {
  EXPECT_EQ(TqelServerCommand::ErrorReplyText("  lib.obj.m ", "EFoo", "bad\r\nthing"),
            "(lib.obj.m) (EFoo) \r\nbad\r\nthing");
  // The text from " at SQL" onwards is cut, which keeps the statement out of the reply.
  EXPECT_EQ(TqelServerCommand::ErrorReplyText(
                "lib.obj.m", "EIBInterBaseError",
                "ERROR:validation error for column NAME at SQL: insert into T (NAME) values (?)"),
            "(lib.obj.m) (EIBInterBaseError) \r\nERROR:validation error for column NAME");
  // The cut also takes the lines after the marker, here the final x. A text without the marker
  // passes unchanged.
  EXPECT_EQ(TqelServerCommand::ClientErrorText("ERROR:deadlock at SQL_BATCH: insert into T\r\nx"),
            "ERROR:deadlock");
  EXPECT_EQ(TqelServerCommand::ClientErrorText("Not enough stock"), "Not enough stock");
  EXPECT_EQ(TqelServerCommand::FirstNamePart("sales.orders.list"), "sales");
  // The name ends at the first separator found, be it a dot, underscore, colon or exclamation
  // mark, so the underscore wins over the later dot.
  EXPECT_EQ(TqelServerCommand::FirstNamePart("db_x.orders"), "db");
  EXPECT_EQ(TqelServerCommand::FirstNamePart("alias:lib.x"), "alias");
  EXPECT_EQ(TqelServerCommand::FirstNamePart("lib!ext.o.m"), "lib");
  EXPECT_EQ(TqelServerCommand::FirstNamePart("plain"), "plain");
  EXPECT_TRUE(TqelServerCommand::IsSystemName("QelSystem.tasks.list"));
  EXPECT_FALSE(TqelServerCommand::IsSystemName("qelsystem"));
}

}  // namespace
}  // namespace qel
