// How a method that is not a script finds its implementation: the module files beside the
// program in their order, names that must not reach outside the folder, the extension
// library's entry, and the command-line values of the JavaScript debugger.
#include "server/methods/method_invoker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/program.h"
#include "platform/temp_folder.h"

namespace qel {
namespace {

using testing::TempFolder;
using testing::WriteFile;

TEST(MethodInvoker, LooksForTheJavaScriptModuleThenThePpFileThenTheLibrary) {
  TempFolder folder;
  const std::string base = folder.Path();
  EXPECT_EQ(TqelMethod::FindModule(base, "sales.orders.create"), "");
  WriteFile(folder / "libsales_east.so", "");
  EXPECT_EQ(TqelMethod::FindModule(base, "sales!east.orders.create"), folder / "libsales_east.so");
  WriteFile(folder / "sales_east.orders.create.pp", "");
  EXPECT_EQ(TqelMethod::FindModule(base, "sales!east.orders.create"),
            folder / "sales_east.orders.create.pp");
  WriteFile(folder / "sales_east.orders.js", "");
  EXPECT_EQ(TqelMethod::FindModule(base, "sales!east.orders.create"), folder / "sales_east.orders.js");
  // Both a module and a library: JavaScript wins.
  WriteFile(folder / "libsales.so", "");
  WriteFile(folder / "sales.orders.js", "");
  EXPECT_EQ(TqelMethod::FindModule(base, "sales.orders.create"), folder / "sales.orders.js");
}

// A folder whose entries last changed an hour ago: its lookups are kept between calls.
void SettleFolder(const std::filesystem::path& folder) {
  std::filesystem::last_write_time(folder,
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
}

TEST(MethodInvoker, ModulesAddedOrRemovedAreSeenByTheNextLookupOfASettledFolder) {
  TempFolder folder;
  const std::string base = folder.Path();
  WriteFile(folder / "libstock.so", "");
  SettleFolder(folder.Path());
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(TqelMethod::FindModule(base, "stock.items.count"), folder / "libstock.so");
  WriteFile(folder / "stock.items.js", "");
  EXPECT_EQ(TqelMethod::FindModule(base, "stock.items.count"), folder / "stock.items.js");
  SettleFolder(folder.Path());
  EXPECT_EQ(TqelMethod::FindModule(base, "stock.items.count"), folder / "stock.items.js");
  std::filesystem::remove(folder / "stock.items.js");
  EXPECT_EQ(TqelMethod::FindModule(base, "stock.items.count"), folder / "libstock.so");
  // A name nothing implements yet is looked for again.
  SettleFolder(folder.Path());
  EXPECT_EQ(TqelMethod::FindModule(base, "tools.items.count"), "");
  WriteFile(folder / "libtools.so", "");
  EXPECT_EQ(TqelMethod::FindModule(base, "tools.items.count"), folder / "libtools.so");
}

TEST(MethodInvoker, NamesThatCouldLeaveTheFolderAreRefused) {
  TempFolder folder;
  WriteFile(folder / "lib_.so", "");
  for (const char* name : {"lib!../x", "lib!../x.obj.m", "lib/x.obj.m", "..lib.obj.m", "lib.o\\bj.m",
                           "lib.obj\x01.m", "lib!..obj.m"}) {
    EXPECT_THROW(TqelMethod::FindModule(folder.Path(), name), Exception) << name;
    EXPECT_FALSE(TqelMethod::ModuleExists(name)) << name;
  }
}

TEST(MethodInvoker, WhatNothingImplementsOrWhatDoesNotLoadIsNamedInTheFailure) {
  try {
    TqelMethod method("qelnone.obj.method");
    FAIL() << "resolved";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Can not find qel extension to qelnone.obj.method");
  }
  // A file of the library's name beside the program that is no library.
  const std::string broken = platform::ProgramFolder() + "libqelbroken_probe.so";
  WriteFile(broken, "not a library");
  try {
    TqelMethod method("qelbroken_probe.obj.method");
    ADD_FAILURE() << "loaded";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Can not load qellibrary " + broken);
  }
  std::filesystem::remove(broken);
}

TEST(MethodInvoker, CommandLineValuesInTheirThreeForms) {
  const std::vector<std::string> spaced{"-PORT", "6015", "--inspect", "=", "9229"};
  EXPECT_EQ(CommandLineValue(spaced, "--INSPECT"), "9229");
  EXPECT_EQ(JavaScriptDebuggerArgument(spaced), "--inspect=9229");
  EXPECT_EQ(CommandLineValue(spaced, "-port"), "6015");
  const std::vector<std::string> joined{"--inspect=1", "--inspect-brk=7000"};
  EXPECT_EQ(JavaScriptDebuggerArgument(joined), "--inspect=7000");
  EXPECT_EQ(CommandLineValue({"--inspect", "="}, "--inspect"), "");
  EXPECT_EQ(JavaScriptDebuggerArgument({"singleprocess"}), "");
  EXPECT_EQ(CommandLineValue({}, "x"), "");
}

}  // namespace
}  // namespace qel
