// One reading of a failure on every road: the same failure, met as a typed exception, as an
// error reply's header, or as words that crossed a worker, a JavaScript method or an
// extension, gets the same class, status and binary class, and its answer shows neither
// a statement nor the database's own words.
#include "foundation/failure_class.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel {
namespace {

struct ClassCase {
  const char* name;
  FailureClass failure;
  int status;
  const char* binary_class;
  // The failure as its class name alone, with the database's words and a statement.
  const char* class_name;
  const char* text;
};

const std::vector<ClassCase>& Cases() {
  static const std::vector<ClassCase> cases{
      {"database away", FailureClass::kUnavailable, 503, "EqelDatabaseUnavailable",
       "EqelDatabaseUnavailable",
       "The database is not available now: Unable to complete network request to host "
       "\"127.0.0.1\" /var/lib/data/sample.fdb at SQL: insert into CUSTOMERS (NAME) values (?)"},
      {"worker not started", FailureClass::kUnavailable, 503, "EqelWorkerError", "EqelWorkerError",
       "No worker process could be started"},
      {"login not possible", FailureClass::kUnavailable, 503, "EqelLoginUnavailable",
       "EqelLoginUnavailable",
       "Login not possible now: cannot open /opt/qel/keys/installation.key: No such file"},
      {"check violated", FailureClass::kValueRefused, 400, "EqelValueRefused", "EqelValueRefused",
       "ERROR:The database refused a value of the call: CHECK constraint INTEG_15 at SQL: "
       "insert into ORDERS (QTY) values (?)"},
      {"duplicate key", FailureClass::kValueRefused, 400, "EKeyViolation", "EKeyViolation",
       "ERROR:Key violation (duplicate key value) at SQL: insert into ITEMS (ID) values (?)"},
      {"rule broken", FailureClass::kRuleBroken, 422, "EValidationError", "EValidationError",
       "Not enough stock for this order"},
      {"outcome unknown", FailureClass::kOutcomeUnknown, 500, "EqelOutcomeUnknown",
       "EqelOutcomeUnknown",
       "The outcome of the call is unknown: its worker process ended before it answered"},
      {"statement refused", FailureClass::kServerFault, 500, "EqelServerError", "EqelServerError",
       "The database refused a statement the server wrote: Dynamic SQL Error SQL error code = "
       "-104 Token unknown select X from Y"},
  };
  return cases;
}

// What no answer may carry: a statement, a file path, a database's own words.
void ExpectNothingOfTheDatabase(const std::string& answer, const char* name) {
  for (const char* word : {"insert into", "at SQL", "select X", "/var/", "/opt/", "network request",
                           "Dynamic SQL", "No such file"})
    EXPECT_EQ(answer.find(word), std::string::npos) << name << ": " << answer;
}

TEST(FailureClass, EveryRoadReadsOneClassStatusAndName) {
  for (const ClassCase& c : Cases()) {
    // The roads a failure comes by: typed, as a reply's header (perhaps after a worker's
    // words), and as its words alone where they say the class.
    const std::string header = std::string("(lib.obj.m) (") + c.class_name + ") \r\n" + c.text;
    const std::vector<std::pair<std::string, std::string>> roads{
        {c.class_name, c.text},
        {"Exception", header},
        {"", std::string("Remote Call Error:") + header},
    };
    for (const auto& [class_name, text] : roads) {
      const FailureClass failure = ClassOfFailure(class_name, text);
      EXPECT_EQ(failure, c.failure) << c.name << " as " << class_name << ": " << text;
      EXPECT_EQ(HttpStatusOf(failure, 418), c.status) << c.name;
      EXPECT_EQ(BinaryClassOf(failure, c.class_name), c.binary_class) << c.name;
      ExpectNothingOfTheDatabase(AnswerText(text), c.name);
    }
  }
}

TEST(FailureClass, WordsCarryTheClassWhereTheNameIsLost) {
  const std::vector<std::pair<std::string, FailureClass>> texts{
      {"The database is not available now: FATAL: terminating connection", FailureClass::kUnavailable},
      {"JSON Error: The database refused a value of the call: FOREIGN KEY constraint FK_1",
       FailureClass::kValueRefused},
      {"The call breaks a rule: Not enough stock for this order", FailureClass::kRuleBroken},
      {"Remote Call Error:The outcome of the call is unknown: (m) (EqelDatabaseUnavailable) \r\n",
       FailureClass::kOutcomeUnknown},
      {"Parameter X not found in m", FailureClass::kUnclassified},
  };
  for (const auto& [text, failure] : texts) {
    EXPECT_EQ(ClassOfFailure({}, text), failure) << text;
    if (failure == FailureClass::kUnclassified) {
      EXPECT_NO_THROW(RaiseIfClassified({}, text));
      EXPECT_EQ(HttpStatusOf(failure, 400), 400);
      EXPECT_EQ(BinaryClassOf(failure, "EqelMethodError"), "EqelMethodError");
      continue;
    }
    try {
      RaiseIfClassified({}, text);
      ADD_FAILURE() << "not raised: " << text;
    } catch (const Exception& e) {
      // Raised again as its class, its words whole for the log.
      EXPECT_EQ(ClassOfFailure(e.ClassName(), {}), failure) << text;
      EXPECT_EQ(e.Message(), text);
    }
  }
}

// A failure that goes on as its text alone (into a JavaScript method, back from a nested
// call) keeps the class its name gave it, once.
TEST(FailureClass, ATextAloneKeepsTheClassOfItsName) {
  for (const ClassCase& c : Cases()) {
    if (c.failure == FailureClass::kServerFault) continue;  // 500 as any failure
    const std::string carried = TextWithClassWords(Exception("the message", c.class_name));
    EXPECT_EQ(ClassOfFailure({}, carried), c.failure) << c.name << ": " << carried;
    EXPECT_EQ(TextWithClassWords(Exception(carried, c.class_name)), carried) << c.name;
  }
  EXPECT_EQ(TextWithClassWords(Exception("plain", "EqelMethodError")), "plain");
}

TEST(FailureClass, RefusedValueNamesItsRuleNotTheDatabaseWords) {
  const std::vector<std::pair<std::string, std::string>> messages{
      {"Operation violates CHECK constraint INTEG_15 on view or table ORDERS",
       "CHECK constraint INTEG_15"},
      {"violation of FOREIGN KEY constraint \"INTEG_9\" on table \"ORDERS\"\nForeign key reference "
       "target does not exist",
       "FOREIGN KEY constraint INTEG_9"},
      {"ERROR: new row for relation \"orders\" violates check constraint \"orders_qty_check\"",
       "CHECK constraint orders_qty_check"},
      {"ERROR: insert or update on table \"orders\" violates foreign key constraint "
       "\"orders_customer_id_fkey\"",
       "FOREIGN KEY constraint orders_customer_id_fkey"},
      {"ERROR: duplicate key value violates unique constraint \"customers_pkey\"",
       "UNIQUE KEY constraint customers_pkey"},
      {"validation error for column \"CUSTOMERS\".\"NAME\", value \"*** null ***\"",
       "NOT NULL column CUSTOMERS.NAME"},
      {"ERROR: null value in column \"name\" of relation \"customers\" violates not-null "
       "constraint",
       "NOT NULL column name"},
  };
  for (const auto& [message, rule] : messages) EXPECT_EQ(RefusedConstraint(message), rule) << message;
}

}  // namespace
}  // namespace qel
