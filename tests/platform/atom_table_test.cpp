/*
 * Checks atom tables in two ways: through a locally built TAtomTable, and through the process-wide
 * functions such as GlobalAddAtom and FindAtom. The TAtomTable tests each build a fresh table, so
 * numbers handed out in one cannot disturb another. The last test forks, so that one process can
 * add a name while the other looks for it.
 */
#include "platform/atom_table.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qel::platform {
namespace {

std::string Numbered(const char* prefix, int i) {
  return std::string(prefix).append(std::to_string(i));
}

TEST(AtomTable, StringAtomsCompareWithoutCaseAndKeepTheFirstSpelling) {
  TAtomTable table;
  const ATOM atom = table.Add("QelTray");
  // String atoms start at 0xC000. Smaller numbers belong to integer atoms, so the value alone
  // tells the two kinds apart.
  EXPECT_GE(atom, 0xC000);
  EXPECT_EQ(table.Add("QELTRAY"), atom);
  EXPECT_EQ(table.Find("qeltray"), atom);
  EXPECT_EQ(table.Name(atom), "QelTray");
  EXPECT_NE(table.Add("Other"), atom);
}

TEST(AtomTable, DeleteDropsOneReferenceAtATime) {
  TAtomTable table;
  const ATOM atom = table.Add("Twice");
  table.Add("Twice");
  // Two adds gave the name two references, so this Delete only lowers the count and the name is
  // still found. Zero means success both here and on the Delete that frees it.
  EXPECT_EQ(table.Delete(atom), 0);
  EXPECT_EQ(table.Find("Twice"), atom);
  EXPECT_EQ(table.Delete(atom), 0);
  EXPECT_EQ(table.Find("Twice"), 0);
  EXPECT_EQ(table.Name(atom), "");
  EXPECT_EQ(table.Delete(atom), atom) << "an unknown atom is answered back";
  EXPECT_EQ(table.Add("Reused"), atom) << "the freed number is taken again";
}

TEST(AtomTable, IntegerAndInvalidNames) {
  struct Case {
    std::string name;
    ATOM atom;
  };
  // "#49151" is 0xBFFF, the highest integer atom; "#49152" would be 0xC000 and run into the string
  // range, so it gives 0.
  const Case cases[] = {
      {"#1", 1}, {"#49151", 0xBFFF}, {"#49152", 0}, {"#0", 0}, {"", 0}, {std::string(256, 'x'), 0},
  };
  TAtomTable table;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 10));
    EXPECT_EQ(table.Add(c.name), c.atom);
    EXPECT_EQ(table.Find(c.name), c.atom);
  }
  // Integer atoms need no adding: 42 was never put in, yet it has a name and can be deleted.
  EXPECT_EQ(table.Name(42), "#42");
  EXPECT_EQ(table.Delete(42), 0);
  EXPECT_GE(table.Add(std::string(255, 'x')), 0xC000);
  EXPECT_GE(table.Add("#12a"), 0xC000) << "not a number: a string atom";
}

TEST(AtomTable, RefusesWhenAllStringAtomsAreTaken) {
  TAtomTable table;
  // 0x4000 names fill 0xC000 to 0xFFFF completely. Numbers go out in ascending order, which puts
  // "n7" at 0xC000 + 7.
  for (int i = 0; i < 0x4000; ++i) ASSERT_NE(table.Add(Numbered("n", i)), 0) << i;
  EXPECT_EQ(table.Add("one more"), 0);
  EXPECT_EQ(table.Add("n7"), 0xC000 + 7) << "existing names still answer";
}

TEST(AtomTable, GlobalAtomsStayInsideTheProcess) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child answers through the pipe and leaves by _exit, so it never runs on into the remaining
  // tests or the parent's exit handlers.
  if (child == 0) {
    const ATOM atom = GlobalAddAtom("QEL_ATOM_OF_THE_CHILD");
    const bool ok = atom != 0 && GlobalFindAtom("qel_atom_of_the_child") == atom;
    const char answer = ok ? 'y' : 'n';
    (void)!::write(fds[1], &answer, 1);
    ::_exit(0);
  }
  char answer = 0;
  ASSERT_EQ(::read(fds[0], &answer, 1), 1);
  ::waitpid(child, nullptr, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(answer, 'y');
  EXPECT_EQ(GlobalFindAtom("QEL_ATOM_OF_THE_CHILD"), 0);

  const ATOM mine = GlobalAddAtom("QEL_ATOM_OF_THE_TEST");
  EXPECT_EQ(FindAtom("QEL_ATOM_OF_THE_TEST"), mine) << "global and local calls share one table";
  EXPECT_EQ(GlobalGetAtomName(mine), "QEL_ATOM_OF_THE_TEST");
  EXPECT_EQ(GlobalDeleteAtom(mine), 0);
}

}  // namespace
}  // namespace qel::platform
