// One reading of what a failure is, and what each class answers, for every road.
#include "foundation/failure_class.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/descriptor_shortage.h"

namespace qel {

namespace {

struct TClassName {
  std::string_view name;
  FailureClass failure;
};

// The class names that say their class, whichever road they came by.
constexpr std::array<TClassName, 8> kClassNames{{
    {"EqelDatabaseUnavailable", FailureClass::kUnavailable},
    {"EqelWorkerError", FailureClass::kUnavailable},
    {"EqelLoginUnavailable", FailureClass::kUnavailable},
    {"EqelOutcomeUnknown", FailureClass::kOutcomeUnknown},
    {"EqelValueRefused", FailureClass::kValueRefused},
    {"EKeyViolation", FailureClass::kValueRefused},
    {"EValidationError", FailureClass::kRuleBroken},
    {"EqelServerError", FailureClass::kServerFault},
}};

struct TClassWords {
  std::string_view words;
  FailureClass failure;
};

// In the order they are looked for: a call whose outcome is unknown is told so whatever
// else its text says, and the database away before what a statement met there.
constexpr std::array<TClassWords, 6> kClassWords{{
    {kOutcomeUnknownText, FailureClass::kOutcomeUnknown},
    {kDatabaseUnavailableText, FailureClass::kUnavailable},
    {platform::kDescriptorsExhaustedText, FailureClass::kUnavailable},
    {kStatementRefusedText, FailureClass::kServerFault},
    {kValueRefusedText, FailureClass::kValueRefused},
    {kRuleBrokenText, FailureClass::kRuleBroken},
}};

FailureClass ClassOfName(std::string_view class_name) {
  for (const TClassName& known : kClassNames)
    if (known.name == class_name) return known.failure;
  return FailureClass::kUnclassified;
}

// A class named in an error reply's header, "(method) (class) \r\n", which a reply that
// crossed a worker's pipe or the gateway's client library begins with (perhaps after the
// words of the road that carried it).
FailureClass ClassOfHeader(std::string_view text) {
  for (const TClassName& known : kClassNames) {
    const std::string header = ") (" + std::string(known.name) + ") \r\n";
    if (text.find(header) != std::string_view::npos) return known.failure;
  }
  return FailureClass::kUnclassified;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// The name that follows "word " in the text (quotes left out), or empty.
std::string NameAfter(std::string_view text, std::string_view lower, std::string_view word) {
  const size_t at = lower.find(word);
  if (at == std::string_view::npos) return {};
  std::string name;
  for (size_t i = at + word.size(); i < text.size() && name.size() < 63; ++i) {
    const char c = text[i];
    if (c == '"') continue;
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_' && c != '$' && c != '.') break;
    name += c;
  }
  if (Lower(name) == "on") return {};
  return name;
}

}  // namespace

FailureClass ClassOfFailure(std::string_view class_name, std::string_view text) {
  if (const FailureClass named = ClassOfName(class_name); named != FailureClass::kUnclassified)
    return named;
  // The words of an unknown outcome count before any header: the master's own words about
  // a worker that ended go before the worker's.
  if (SaysOutcomeUnknown(text)) return FailureClass::kOutcomeUnknown;
  if (const FailureClass headed = ClassOfHeader(text); headed != FailureClass::kUnclassified)
    return headed;
  for (const TClassWords& known : kClassWords)
    if (text.find(known.words) != std::string_view::npos) return known.failure;
  return FailureClass::kUnclassified;
}

int HttpStatusOf(FailureClass failure, int unclassified_status) {
  switch (failure) {
    case FailureClass::kValueRefused: return 400;
    case FailureClass::kRuleBroken: return 422;
    case FailureClass::kNotFound: return 404;
    case FailureClass::kNoRight: return 403;
    case FailureClass::kUnavailable: return 503;
    case FailureClass::kOutcomeUnknown:
    case FailureClass::kServerFault: return 500;
    case FailureClass::kUnclassified: break;
  }
  return unclassified_status;
}

std::string BinaryClassOf(FailureClass failure, std::string_view unclassified_name) {
  // A name that already says the class stays (EqelLoginUnavailable is unavailable too).
  if (ClassOfName(unclassified_name) == failure) return std::string(unclassified_name);
  switch (failure) {
    case FailureClass::kValueRefused: return "EqelValueRefused";
    case FailureClass::kRuleBroken: return "EValidationError";
    case FailureClass::kUnavailable: return "EqelDatabaseUnavailable";
    case FailureClass::kOutcomeUnknown: return "EqelOutcomeUnknown";
    case FailureClass::kServerFault: return "EqelServerError";
    case FailureClass::kNotFound:
    case FailureClass::kNoRight:
    case FailureClass::kUnclassified: break;
  }
  return std::string(unclassified_name);
}

std::string AnswerText(std::string_view text) {
  // The statement a failing script ran names tables and columns: it is for the log.
  size_t cut = std::string_view::npos;
  for (const std::string_view marker : {" at SQL: ", " at SQL_BATCH: "})
    cut = std::min(cut, text.find(marker));
  std::string shown(text.substr(0, cut));
  // The database's own words after the server's sentence.
  for (const std::string_view sentence : {std::string_view(kDatabaseUnavailableText),
                                          std::string_view(kLoginUnavailableText),
                                          std::string_view(kStatementRefusedText)}) {
    const size_t at = shown.find(sentence);
    if (at != std::string::npos) return shown.substr(0, at + sentence.size());
  }
  return shown;
}

void RaiseIfClassified(std::string_view class_name, const std::string& text) {
  switch (ClassOfFailure(class_name, text)) {
    case FailureClass::kUnavailable: throw EqelDatabaseUnavailable(text);
    case FailureClass::kOutcomeUnknown: throw EqelOutcomeUnknown(text);
    case FailureClass::kServerFault: throw EqelServerError(text);
    case FailureClass::kValueRefused: throw EqelValueRefused(text);
    case FailureClass::kRuleBroken: throw Exception(text, "EValidationError");
    case FailureClass::kNotFound:
    case FailureClass::kNoRight:
    case FailureClass::kUnclassified: break;
  }
}

std::string TextWithClassWords(const std::exception& failure) {
  const std::string text = failure.what();
  const auto* own = dynamic_cast<const Exception*>(&failure);
  if (own == nullptr) return text;
  const FailureClass by_name = ClassOfName(own->ClassName());
  if (by_name == FailureClass::kUnclassified || ClassOfFailure({}, text) == by_name) return text;
  switch (by_name) {
    case FailureClass::kRuleBroken: return std::string(kRuleBrokenText) + ": " + text;
    case FailureClass::kValueRefused: return std::string(kValueRefusedText) + ": " + text;
    case FailureClass::kUnavailable: return DatabaseUnavailableMessage(text);
    case FailureClass::kOutcomeUnknown: return std::string(kOutcomeUnknownText) + ": " + text;
    case FailureClass::kServerFault:  // the server's own fault stays 500 as any failure
    case FailureClass::kNotFound:
    case FailureClass::kNoRight:
    case FailureClass::kUnclassified: break;
  }
  return text;
}

std::string RefusedConstraint(std::string_view database_message) {
  const std::string lower = Lower(database_message);
  std::string kind;
  std::string name = NameAfter(database_message, lower, "constraint ");
  if (lower.find("foreign key") != std::string::npos) {
    kind = "FOREIGN KEY constraint";
  } else if (lower.find("check constraint") != std::string::npos) {
    kind = "CHECK constraint";
  } else if (lower.find("unique") != std::string::npos || lower.find("primary") != std::string::npos ||
             lower.find("duplicate") != std::string::npos) {
    kind = "UNIQUE KEY constraint";
  } else if (lower.find("null") != std::string::npos) {
    kind = "NOT NULL column";
    name = NameAfter(database_message, lower, "column ");
  } else {
    kind = "constraint";
  }
  return name.empty() ? kind : kind + " " + name;
}

}  // namespace qel
