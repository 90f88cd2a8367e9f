// The OData options and headers of a request read into its TODataParams: the verb (also
// "X-HTTP-Method"), identifier case, date form, version ("MaxDataServiceVersion", at most
// 3.0, answered as "DataServiceVersion"), format, and the query options "$top", "$skip",
// "$select", "$filter", "$orderby", "$expand", "$format", "$inlinecount"/"$count",
// "$callback", "$dateformat" and "$case". An option given twice, or with a value it does
// not take, is refused by name.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "foundation/trimmed.h"
#include "gateway/gateway_internal.h"
#include "gateway/http_gateway.h"
#include "http/http_text.h"
#include "http/odata_writer.h"

namespace qel {
namespace {

// Marked noreturn, so callers such as RowCount need no path after a refusal. The message quotes
// the value as it was passed in, before any trimming.
[[noreturn]] void RefuseOptionValue(const std::string& name, const std::string& value, const char* takes) {
  throw Exception("Bad request: the option " + name + " takes " + takes + ", not '" + value + "'");
}

// "$top" and "$skip": a count of rows, digits only, within 32 bits.
int32_t RowCount(const std::string& name, const std::string& value) {
  const std::string text = Trimmed(value);
  // Held in 64 bits so that overflow shows before it can wrap: the loop multiplies only while
  // count is at most 2147483647, which gives 21474836479 at the largest.
  int64_t count = 0;
  for (const char c : text) {
    // A sign, a point or an inner space ends the loop as surely as a letter does, so "-1" and "+5"
    // are both refused.
    if (c < '0' || c > '9' || count > std::numeric_limits<int32_t>::max()) {
      count = -1;
      break;
    }
    count = count * 10 + (c - '0');
  }
  // The range is tested again because the loop looks at count only before it adds a digit.
  // "2147483648" passes through the loop whole and is refused here, while an eleven-digit
  // "99999999999" already became -1 at its last digit. An empty or blank value is refused too, not
  // read as 0.
  if (text.empty() || count < 0 || count > std::numeric_limits<int32_t>::max())
    RefuseOptionValue(name, value, "a count of rows");
  return static_cast<int32_t>(count);
}

bool OneOf(const std::string& value, std::initializer_list<std::string_view> words) {
  for (const std::string_view word : words)
    if (AnsiSameText(value, word)) return true;
  return false;
}

// An option whose value is one of a few words refuses any other rather than read it as
// absent.
void CheckOptionValue(const std::string& name, const std::string& value) {
  const std::string word = Trimmed(value);
  if (name == "$format") {
    // Only the part before the first ";" is checked: "json;odata.metadata=full" is tested as
    // "json". Without a ";" find gives npos and substr keeps the whole word.
    if (!OneOf(Trimmed(word.substr(0, word.find(';'))), {"json", "xml", "atom"}))
      RefuseOptionValue(name, value, "json, xml or atom");
  } else if (name == "$inlinecount") {
    if (!OneOf(word, {"allpages", "none"})) RefuseOptionValue(name, value, "allpages or none");
  } else if (name == "$count") {
    if (!OneOf(word, {"true", "false"})) RefuseOptionValue(name, value, "true or false");
  } else if (name == "$dateformat") {
    if (!OneOf(word, {"iso", "isotz", "json"})) RefuseOptionValue(name, value, "iso, isotz or json");
  } else if (name == "$case") {
    if (!OneOf(word, {"upper", "lower", "none"})) RefuseOptionValue(name, value, "upper, lower or none");
  }
}

}  // namespace

// Fills params in order of rising precedence: configuration and headers first, then the query
// options, which overwrite what those set. It also appends to the request's reply headers, and
// does so before any option is checked, so a refused request already carries its version header.
// When it raises, params may be partly filled.
void TqelHTTPGateway::ReadODataOptions(TqelHttpServerRequest& request, TODataParams& params) const {
  params.Deflate = request.accepts_deflate ? 1 : 0;
  // The header wins over the request's own method, which counts only when the header is absent or
  // empty.
  params.Verb = request.Header("X-HTTP-Method");
  if (params.Verb.empty()) params.Verb = request.method;
  const std::string identifier_case = request.Header("X-IdentifierCase");
  // An unknown word in the header falls back to 0 without an error, whereas the "$case" option
  // refuses one. "lower" also gives 0, so "$case=lower" undoes an "upper" from the header.
  params.IdentifierCase = AnsiSameText(identifier_case, "upper") ? 1
                          : AnsiSameText(identifier_case, "none") ? 2 : 0;
  params.MetadataMode = 0;
  const std::string date_format = request.Header("X-DateFormat");
  params.IsoTzDates = AnsiSameText(date_format, "ISOTZ") || config_.json_date_format == 2;
  // IsoTzDates implies IsoDates, here and under "$dateformat", so code that asks only whether
  // dates are ISO gets the right answer for both forms.
  params.IsoDates = AnsiSameText(date_format, "ISO") || config_.json_date_format == 1 ||
                    params.IsoTzDates;
  params.BaseUrl = request.context.host + "/api";
  std::string version = request.Header("MaxDataServiceVersion");
  if (const size_t semicolon = version.find(';'); semicolon != std::string::npos)
    version.resize(semicolon);
  // Text that is no number, such as "abc", reads as 0, which the next line turns into 3.0 together
  // with anything above 3. "2.0;NetFx" has been cut to "2.0" and stays 2.0.
  params.Version = version.empty() ? 3.0 : std::strtod(version.c_str(), nullptr);
  if (params.Version > 3 || params.Version <= 0) params.Version = 3.0;
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", params.Version);
  // Read once per request: a path tried as a document first and then as a call keeps one.
  std::string& reply_headers = request.context.reply_headers;
  if (reply_headers.find("DataServiceVersion:") == std::string::npos) {
    reply_headers += "DataServiceVersion:";
    reply_headers += text;
    reply_headers += "\r\n";
  }
  // XML is the default. JSON in either Accept or Content-Type selects JSON, and a "$format" option
  // read further down replaces both.
  params.Format = request.Header("Accept").find("json") != std::string::npos ? "json" : "xml";
  if (request.Header("Content-Type").find("json") != std::string::npos) params.Format = "json";
  // Must come before the loop, where a second "$top" would otherwise quietly overwrite the first.
  if (const std::string repeated = gateway_internal::RepeatedOption(request); !repeated.empty())
    throw Exception("Bad request: the option " + repeated + " is given more than once");
  // query_names and query_values run in parallel: index i is one option in both. A name that
  // matches no branch below leaves params as they are.
  for (size_t i = 0; i < request.query_names.size(); ++i) {
    const std::string& name = request.query_names[i];
    // Decoded before the check, so CheckOptionValue and the branches below see the same text.
    const std::string value = Utf8ToAnsi(DecodeQueryText(request.query_values[i]));
    CheckOptionValue(name, value);
    if (name == "$callback") {
      // With JSONP off, or a name that is not plain, the callback is dropped without an error and
      // params.Callback keeps what it had.
      if (config_.jsonp_enabled && IsPlainCallbackName(value)) params.Callback = value;
    } else if (name == "$skip") {
      params.Skip = RowCount(name, value);
    } else if (name == "$top") {
      params.Top = RowCount(name, value);
    } else if (name == "$expand") {
      params.Expand = value;
    } else if (name == "$select") {
      params.Select = value;
    } else if (name == "$filter") {
      params.Filter = value;
    } else if (name == "$orderby" || name == "$order") {
      params.Order = value;
    } else if (name == "$format") {
      const size_t semicolon = value.find(';');
      // "JSON; odata.metadata=full" gives the format "json" here, and the rest after the ";" is
      // trimmed to "odata.metadata=full".
      params.Format = LowerText(Trimmed(value.substr(0, semicolon)));
      if (semicolon != std::string::npos) {
        const std::string rest = Trimmed(value.substr(semicolon + 1));
        if (AnsiStartsText(rest, "odata.metadata=")) {
          // 15 is the length of "odata.metadata=". "full" gives mode 1 and "none" mode 2; another
          // word, such as "minimal", leaves the 0 set above.
          const std::string mode = Trimmed(rest.substr(15));
          if (AnsiSameText(mode, "full")) params.MetadataMode = 1;
          if (AnsiSameText(mode, "none")) params.MetadataMode = 2;
        }
      }
    } else if (name == "$inlinecount") {
      params.CountTotal = AnsiSameText(value, "allpages") ? 1 : 0;
    } else if (name == "$count") {
      params.CountTotal = AnsiSameText(value, "true") ? 1 : 0;
    } else if (name == "$dateformat") {
      // Both flags are assigned, not added to, so "json" clears an ISO form that came from the
      // header or the configuration.
      params.IsoTzDates = AnsiSameText(value, "isotz");
      params.IsoDates = AnsiSameText(value, "iso") || params.IsoTzDates;
    } else if (name == "$case") {
      params.IdentifierCase = AnsiSameText(value, "upper") ? 1 : AnsiSameText(value, "none") ? 2 : 0;
    }
  }
}

// Returns the first "$" option of the request that stands in neither list, or an empty string when
// there is none. Names are compared exactly, and being in either list is enough to count as read.
std::string gateway_internal::UnreadOption(const TqelHttpServerRequest& request,
                                           std::initializer_list<std::string_view> read,
                                           std::initializer_list<std::string_view> also) {
  for (const std::string& name : request.query_names) {
    // Names without a leading "$" are not treated as options and are passed over.
    if (name.empty() || name[0] != '$') continue;
    if (std::find(read.begin(), read.end(), name) == read.end() &&
        std::find(also.begin(), also.end(), name) == also.end())
      return name;
  }
  return {};
}

// Returns the first option found a second time, or an empty string. For "$top", "$skip", "$top"
// the match comes at i = 2 against j = 0. Names without "$" may repeat freely.
std::string gateway_internal::RepeatedOption(const TqelHttpServerRequest& request) {
  const std::vector<std::string>& names = request.query_names;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty() || names[i][0] != '$') continue;
    // Looking only at earlier entries keeps a name from matching itself.
    for (size_t j = 0; j < i; ++j)
      if (names[j] == names[i]) return names[i];
  }
  return {};
}

// Returns the first option that asks for a page or a total, or an empty string. "$skip" and "$top"
// count whatever their value, but "$inlinecount=none" and "$count=false" ask for nothing and are
// passed over.
std::string gateway_internal::PagingOption(const TqelHttpServerRequest& request) {
  for (size_t i = 0; i < request.query_names.size(); ++i) {
    const std::string& name = request.query_names[i];
    const std::string value = Trimmed(DecodeQueryText(request.query_values[i]));
    if (name == "$skip" || name == "$top" || (name == "$inlinecount" && AnsiSameText(value, "allpages")) ||
        (name == "$count" && AnsiSameText(value, "true")))
      return name;
  }
  return {};
}

// Only builds the text and raises nothing; the opening words match those of the exceptions raised
// above.
std::string gateway_internal::UnreadOptionMessage(const std::string& option, const std::string& what) {
  return "Bad request: the option " + option + " is not read by " + what;
}

}  // namespace qel
