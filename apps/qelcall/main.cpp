// qelcall: calls one broker method from the command line and prints its result as a
// table, or its error (and then ends with exit code 1).
//   qelcall [-U user [-P password]] host:port library.object.method [NAME=value ...]
// With a user (-U, else the environment's QEL_USER) it first logs in on the broker with the
// password (-P, else QEL_PASSWORD; the environment keeps it out of the process list) and
// makes the call as that user; without one the call runs as a caller that has not logged in.
// A parameter given as NAME= is sent empty, one not given is null. When the method's
// interface library lies beside this program the parameters take the method's types;
// otherwise every value goes as text and the server converts it, and an answer that comes
// without its fields' definitions (the broker shaped it by the library) is an error. Values are read and
// printed in the terminal's UTF-8 and travel in the system's Windows-1252.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "contract/interface_registry.h"
#include "foundation/ansi.h"
#include "foundation/exact_decimal.h"
#include "platform/command_line.h"
#include "recordset/recordset.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"
#include "recordset/variant_convert.h"
#include "foundation/byte_stream.h"
#include "foundation/secure_random.h"
#include "recordset/tag_bag.h"
#include "wire/call_context.h"
#include "wire/client_recordset.h"

namespace {

struct Argument {
  std::string name;
  std::string value;
};

// A value typed in as text, in the type of its parameter. Empty text stays text (so that a
// text parameter can be sent empty).
qel::Variant Typed(const qel::TQELSymbolDef& def, const std::string& text) {
  if (text.empty()) return qel::Variant(text);
  switch (def.Format()) {
    case 'B':
      return qel::Variant(qel::VarToBoolean(qel::Variant(text)));
    case 'N':
    case '+':
      if (def.Decimals() == 0) return qel::Variant(qel::ParseInteger(text));
      [[fallthrough]];
    case 'M':
      // The text itself: the parameter row reads the decimal exactly, and refuses by field
      // and value one with more places or digits than the field holds.
      static_cast<void>(qel::ParseFloat(text));
      return qel::Variant(text);
    case 'D':
    case 'H':
    case 'T':
      return qel::Variant::Date(qel::ParseDateTime(text));
    default:
      return qel::Variant(text);
  }
}

// The parameters of one row: the method's own structure when this program knows it,
// else one text field per argument.
std::unique_ptr<qel::TqelRecordset> Parameters(const std::string& method,
                                               const std::vector<Argument>& arguments) {
  auto parameters = std::make_unique<qel::TqelRecordset>(qel::TStructureKind::kParameters);
  try {
    parameters->SetStructure(method);
  } catch (const std::exception&) {
    auto defs = std::make_unique<qel::TQELSymbolDefs>();
    // A text field as wide as its value: a width of 0 would carry no text at all.
    for (const Argument& argument : arguments) {
      qel::TQELSymbolDef& def = defs->AddSymbol(argument.name);
      def.SetFormat('A');
      def.SetSize(static_cast<uint16_t>(std::clamp<size_t>(argument.value.size(), 1, 32000)));
    }
    parameters->SetFieldDefs(std::move(defs));
  }
  parameters->SetName(method);
  // Always one row, even with no value given: a call runs once per parameter row. A
  // parameter not given is null (an unassigned value would be sent as 0 or "").
  std::vector<qel::Variant> values(static_cast<size_t>(parameters->GetFieldCount()), qel::Variant::Null());
  for (const Argument& argument : arguments) {
    const int32_t index = parameters->GetFieldDefs()->IndexOf(argument.name);
    if (index < 0) throw std::runtime_error(method + " has no parameter " + argument.name);
    values[static_cast<size_t>(index)] =
        Typed(parameters->GetFieldDef(index), argument.value);
  }
  parameters->AppendValues(values);
  return parameters;
}

// A value as printed: numbers with decimals and money with every digit their field holds; a
// null field (read back as an unassigned value) stays blank, as in every other type.
std::string ValueText(const qel::TQELSymbolDef& def, const qel::Variant& value) {
  const bool decimal = def.Format() == 'M' || ((def.Format() == 'N' || def.Format() == '+') && def.Decimals() > 0);
  if (decimal && qel::VarHasValue(value) && !value.IsString() && !value.IsInterface()) {
    const double number = value.AsDouble();
    const int32_t places = def.Format() == 'M' ? 4 : def.Decimals();
    if (std::fabs(number) < 1e18)
      if (const std::optional<std::string> text = qel::DecimalTextOfDouble(number, places)) return *text;
  }
  return qel::VarToText(value);
}

void PrintTable(qel::TqelRecordset& result) {
  const int32_t fields = result.GetFieldCount();
  std::vector<std::vector<std::string>> rows(1);
  for (int32_t i = 0; i < fields; ++i) rows[0].push_back(qel::AnsiToUtf8(result.GetFieldDef(i).Name()));
  for (result.First(); !result.GetEof(); result.Next()) {
    std::vector<std::string>& row = rows.emplace_back();
    for (int32_t i = 0; i < fields; ++i) {
      const qel::Variant value = result.GetFieldValue(i);
      row.push_back(value.IsNull() ? "null" : qel::AnsiToUtf8(ValueText(result.GetFieldDef(i), value)));
    }
  }
  std::vector<size_t> widths(static_cast<size_t>(fields), 0);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  for (size_t r = 0; r < rows.size(); ++r) {
    std::string line;
    for (size_t i = 0; i < rows[r].size(); ++i) {
      if (i > 0) line += " | ";
      line += rows[r][i] + std::string(widths[i] - rows[r][i].size(), ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::printf("%s\n", line.c_str());
    if (r == 0) {
      std::string rule;
      for (size_t i = 0; i < widths.size(); ++i) rule += (i > 0 ? "-+-" : "") + std::string(widths[i], '-');
      std::printf("%s\n", rule.c_str());
    }
  }
  std::printf("(%zu row%s)\n", rows.size() - 1, rows.size() == 2 ? "" : "s");
}

std::string TagBagText(const qel::TqelTagBag& bag) {
  qel::TMemoryStream stream;
  bag.SaveToStream(stream);
  return stream.ToString();
}

// Logs in on the broker: this program's calls carry a workstation id of their own and the
// ticket the login answers. Raises with the broker's message.
void LogIn(const std::string& address, const std::string& user, std::string password) {
  unsigned char bytes[8];
  qel::SecureRandomBytes(bytes, sizeof bytes);
  std::string workstation = "qelcall-";
  for (const unsigned char byte : bytes) workstation += "0123456789abcdef"[byte >> 4], workstation += "0123456789abcdef"[byte & 15];
  qel::TqelTagBag context;
  context.SetTag("client_wsid", workstation);
  // The application the session works for (a data source of the broker); the broker
  // records the data-changing calls of named applications in its transaction log.
  if (const char* application = std::getenv("QEL_APPNAME"); application != nullptr && *application != '\0')
    context.SetTag("client_appname", application);
  qel::SetThreadCallContext(TagBagText(context));
  const char* login = "qelsystem.users.login";
  auto parameters = Parameters(login, {{"username", user}, {"password", password}});
  std::fill(password.begin(), password.end(), '\0');
  qel::TqelClientRecordset call;
  try {
    call.SetStructure(address + "@" + login);
  } catch (const std::exception&) {
  }
  call.Execute(parameters.get());
  parameters.reset();
  if (call.GetError()) throw std::runtime_error(call.GetErrorMessage());
  call.First();
  const int32_t ticket = call.GetFieldDefs() ? call.GetFieldDefs()->IndexOf("TICKET") : -1;
  if (call.GetEof() || ticket < 0) throw std::runtime_error("the broker answered the login without a ticket");
  context.SetTag("castelwyne_ticket", qel::VarToText(call.GetFieldValue(ticket)));
  qel::SetThreadCallContext(TagBagText(context));
}

}  // namespace

int main(int argc, char** argv) {
  qel::platform::CommandLine::Set(argc, argv);
  std::string user = std::getenv("QEL_USER") != nullptr ? std::getenv("QEL_USER") : "";
  std::string password = std::getenv("QEL_PASSWORD") != nullptr ? std::getenv("QEL_PASSWORD") : "";
  int first = 1;
  while (first + 1 < argc && (std::string(argv[first]) == "-U" || std::string(argv[first]) == "-P")) {
    (std::string(argv[first]) == "-U" ? user : password) = argv[first + 1];
    first += 2;
  }
  if (argc - first < 2) {
    std::fprintf(stderr,
                 "usage: %s [-U user [-P password]] host:port library.object.method [NAME=value ...]\n",
                 argv[0]);
    return 2;
  }
  const std::string address = argv[first];
  const std::string method = argv[first + 1];
  std::vector<Argument> arguments;
  for (int i = first + 2; i < argc; ++i) {
    const std::string text = argv[i];
    const size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0) {
      std::fprintf(stderr, "parameter \"%s\" is not NAME=value\n", text.c_str());
      return 2;
    }
    arguments.push_back({qel::Utf8ToAnsi(text.substr(0, equals)), qel::Utf8ToAnsi(text.substr(equals + 1))});
  }
  try {
    // The contracts of the libraries beside this program give the parameters their types.
    qel::QELInterfaces();
    if (!user.empty()) LogIn(address, qel::Utf8ToAnsi(user), qel::Utf8ToAnsi(password));
    std::fill(password.begin(), password.end(), '\0');
    qel::TqelClientRecordset call;
    // Long texts and binary values are printed too, so they are read with their rows.
    call.SetLoadBlobs(true);
    bool contract_here = true;
    try {
      call.SetStructure(address + "@" + method);
    } catch (const std::exception&) {
      // Not known here: the reply brings the result's definitions, unless the broker
      // shaped it by the contract, which it then leaves out.
      contract_here = false;
    }
    const auto parameters = Parameters(method, arguments);
    call.Execute(parameters.get());
    if (call.GetError()) {
      std::string message = call.GetErrorMessage();
      for (size_t at; (at = message.find("\r\n")) != std::string::npos;) message.erase(at, 1);
      std::fprintf(stderr, "%s\n", qel::AnsiToUtf8(message).c_str());
      return 1;
    }
    if (!contract_here && call.GetFieldCount() == 0 && call.GetRecordCount() > 0) {
      std::fprintf(stderr,
                   "The answer of %s came without its fields' definitions: its interface library "
                   "is not beside qelcall, which cannot show its rows\n",
                   qel::AnsiToUtf8(method).c_str());
      return 1;
    }
    PrintTable(call);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", qel::AnsiToUtf8(e.what()).c_str());
    return 1;
  }
}
