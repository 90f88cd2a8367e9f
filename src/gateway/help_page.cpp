/*
 * Builds the HTML help page of a library's interfaces: a profile selector, a menu of objects and,
 * for a chosen object, its methods with samples and symbol tables. WriteHelpPage decodes the query
 * values, loads the profile's translation document and gives both to a THelpWriter, which decides
 * what is hidden, how links are built and what a method's section says. Texts stay in ANSI while
 * the page is assembled and are converted to UTF-8 once at the end. The library stays locked while
 * its interfaces are read, and is unlocked on success and on an exception alike.
 */
#include "gateway/help_page.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

extern "C" {
#include <mkdio.h>
}

#include "contract/interface.h"
#include "contract/interface_lib.h"
#include "contract/interface_registry.h"
#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "foundation/json.h"
#include "gateway/http_gateway.h"
#include "http/request_url.h"
#include "platform/program.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

std::string AnsiLowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AnsiLowerChar(c);
  return out;
}

// Gives an empty text for a file that cannot be opened as well as for an empty one, so callers
// treat both as "no such document". Binary mode keeps the bytes as they are on disk.
std::string ReadWhole(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Accepts ASCII letters, digits, "_" and "-". A dot or a slash fails, which is why names that
// become part of a file path are tested with it. An empty text passes, and an empty profile
// depends on that.
bool PlainName(std::string_view text) {
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string QueryText(std::string_view raw) {
  std::string text(raw);
  // The plus signs must go before the percent-decoding: "a+b%2Bc" becomes "a b+c", while the other
  // order would turn the encoded plus into a space too.
  std::replace(text.begin(), text.end(), '+', ' ');
  return Utf8ToAnsi(DecodeURLText(text));
}

// Percent-encodes a text for a query value in a link.
std::string UrlValue(std::string_view ansi) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works on the UTF-8 bytes, so an accented letter gives two escapes ("é" is "%C3%A9"). The bytes
  // are taken as unsigned because a negative char shifted right would index outside kHex.
  for (const unsigned char c : AnsiToUtf8(ansi)) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Holds what one page needs: the library, the profile and session its links must carry on, and the
// translation document it owns. The sample methods are not const because they draw from random_.
class THelpWriter {
 public:
  THelpWriter(std::string library, std::string profile, std::string session,
              std::unique_ptr<TJSONbase> translation)
      : library_(std::move(library)),
        profile_(std::move(profile)),
        session_(std::move(session)),
        translation_(std::move(translation)) {}

  // What a link adds to keep the session the page was asked with: "&$session=..." (the
  // separator given), or nothing.
  std::string SessionPart(char separator) const {
    // The result is URL-encoded but not HTML-escaped; whoever puts it in an attribute has to
    // escape it.
    return session_.empty() ? std::string() : std::string(1, separator) + "$session=" + UrlValue(session_);
  }

  // The value at a backslash-separated path of the translation document.
  const TJSONbase* Meta(const std::string& path) const {
    const TJSONbase* node = translation_.get();
    size_t start = 0;
    // Each round looks up one lower-cased segment and steps past the backslash. For "a\b", start
    // goes 0, 2, 4 and the loop ends once it passes the size, 3. A missing child ends it early
    // with null. Dots do not separate, so "customer.list" is one key.
    while (node != nullptr && start <= path.size()) {
      size_t slash = path.find('\\', start);
      if (slash == std::string::npos) slash = path.size();
      node = node->GetChild(AnsiLowerCase(path.substr(start, slash - start)));
      start = slash + 1;
    }
    return node;
  }
  std::string MetaText(const std::string& path, const std::string& fallback) const {
    const TJSONbase* node = Meta(path);
    // A value of another kind counts as absent, but an empty string in the translation does
    // replace the fallback.
    return node != nullptr && node->GetKind() == TJSONKind::kString ? node->GetValue().AsString()
                                                                    : fallback;
  }
  bool Deprecated(const std::string& path) const {
    const TJSONbase* node = Meta(path);
    // Takes a JSON boolean true; a string such as "true" does not mark anything as deprecated.
    return node != nullptr && node->GetKind() == TJSONKind::kBoolean && node->GetValue().AsBool();
  }

  // Decides whether a method appears in both the menu and the content. The translated description
  // is tested in place of the interface's own, so a profile can hide a method by starting its text
  // with "!", or show one whose own description starts that way.
  bool Shows(TQELInterface& intf) const {
    const uint8_t kind = intf.GetContractType();
    if (kind == 9 || kind == 10) return false;
    const std::string base = intf.GetName();
    if (Deprecated(base + "\\@meta.deprecated")) return false;
    const std::string description = MetaText(base + "\\@meta.description", intf.GetDescription());
    return description.empty() || description[0] != '!';
  }

  // The anchor goes through HelpAnchor just as the id attributes do, so the two match. The link
  // contains bare "&" characters and must be escaped before it goes into an href.
  std::string Link(const std::string& object, const std::string& anchor) const {
    return "/api/" + UrlValue(library_) + "/$help?profile=" + UrlValue(profile_) + "&object=" +
           UrlValue(object) + SessionPart('&') + "#" + UrlValue(HelpAnchor(anchor));
  }

  static std::string TypeText(const TQELSymbolDef& d) {
    switch (d.Format()) {
      case 'A': return d.Size() > 0 ? "string (max " + std::to_string(d.Size()) + ")" : "string";
      case 'B': return "boolean";
      case 'D': return "date";
      case 'H': return "timestamp";
      case 'N':
      case 'M':
      case '+': return d.Decimals() > 0 ? "float" : "integer";
      case 'R': {
        const std::string record = AnsiLowerCase(d.RecordTypeName());
        if (record == "qelsystem.internaltypes.integerarray") return "integer array";
        if (record == "qelsystem.internaltypes.stringarray") return "string array";
        if (record == "qelsystem.internaltypes.floatarray") return "float array";
        if (record == "qelsystem.internaltypes.datearray") return "date array";
        // SymbolRows looks for the word "object" in this text to decide whether to list the
        // record's own fields, so rewording it would stop the nested rows.
        return "object array";
      }
      default: return std::string(1, d.Format());
    }
  }

  // With quoted set the value is for JSON, without it for a query string, where text and dates go
  // bare and a record gives nothing. Unknown formats give an empty value.
  std::string SampleValue(const TQELSymbolDef& d, bool quoted) {
    const std::string q = quoted ? "\"" : "";
    switch (d.Format()) {
      case 'N':
      case 'M':
      case '+': {
        std::string value = std::to_string(std::uniform_int_distribution<int>(0, 99)(random_));
        // Adds as many zeros as the symbol has decimals: 42 with two decimals is shown as "42.00".
        if (d.Decimals() > 0) value += "." + std::string(d.Decimals(), '0');
        return "<span style=\"color:#E1DE3E\">" + value + "</span>";
      }
      case 'A': return "<span style=\"color:#DEDED3\">" + q + "text" + q + "</span>";
      case 'B': return "<span style=\"color:#A3EABC\">false</span>";
      case 'D':
      case 'H': {
        char text[32];
        const std::time_t now = std::time(nullptr);
        std::tm local {};
        localtime_r(&now, &local);
        std::strftime(text, sizeof text, d.Format() == 'D' ? "%Y-%m-%d" : "%Y-%m-%d-%H-%M-%S", &local);
        return "<span style=\"color:#DEDED3\">" + q + text + q + "</span>";
      }
      case 'R':
        // Depth 1 makes SampleObject put the nested object in brackets, since a record symbol is
        // shown as an array of objects.
        return quoted && d.RecordDefs() != nullptr ? SampleObject(*d.RecordDefs(), "", 1) : "";
      default: return "";
    }
  }

  std::string SampleObject(const TQELCustomSymbolDefs& defs, const std::string& base, int depth) {
    std::string out = "{ ";
    bool any = false;
    for (int32_t i = 0; i < defs.GetCount(); ++i) {
      const TQELSymbolDef& d = defs.GetItem(i);
      if (Hidden(base, d)) continue;
      any = true;
      out += "<span style=\"color:#8ac6f2\">\"" + EscapeHtml(AnsiLowerCase(d.Name())) + "\"</span>: " +
             SampleValue(d, true) + ",";
    }
    // Overwrites the comma after the last member with a space. Without the test an object with no
    // visible member would lose part of its opening "{ " instead.
    if (any) out.back() = ' ';
    out += "}";
    return depth > 0 ? "[" + out + "]" : out;
  }

  std::string SampleQuery(const TQELCustomSymbolDefs& defs) {
    std::string out = "?";
    for (int32_t i = 0; i < defs.GetCount(); ++i) {
      const TQELSymbolDef& d = defs.GetItem(i);
      if (i > 0) out += "<span style=\"color:#F28A8A\">&amp;</span>";
      // A record parameter keeps its name with nothing after the equals sign. Two plain parameters
      // read "?id=42&name=text" once the browser has rendered the markup.
      out += "<span style=\"color:#8ac6f2\">" + EscapeHtml(AnsiLowerCase(d.Name())) + "</span>=" +
             (d.Format() == 'R' ? std::string() : SampleValue(d, false));
    }
    return out;
  }

  // Applies to a symbol the rule Shows applies to a method: deprecated in the translation, or a
  // description starting with "!", where the translated text wins over the symbol's hint.
  bool Hidden(const std::string& base, const TQELSymbolDef& d) const {
    const std::string path = base + "\\" + d.Name();
    if (Deprecated(path + "\\@meta.deprecated")) return true;
    const std::string description = MetaText(path + "\\@meta.description", d.Hint());
    return !description.empty() && description[0] == '!';
  }

  // Writes one row per visible symbol and calls itself for records. The prefix gathers the dotted
  // path from the top symbol, so a nested description is looked up under a key such as
  // "address.city" below the method's name.
  void SymbolRows(std::string& out, const TQELCustomSymbolDefs& defs, const std::string& base,
                  const std::string& prefix, int depth) {
    std::vector<const TQELSymbolDef*> sorted;
    for (int32_t i = 0; i < defs.GetCount(); ++i) sorted.push_back(&defs.GetItem(i));
    std::stable_sort(sorted.begin(), sorted.end(), [](const TQELSymbolDef* a, const TQELSymbolDef* b) {
      const bool ra = !a->RecordTypeName().empty(), rb = !b->RecordTypeName().empty();
      // Symbols without a record type come first, then the records, each group by name regardless
      // of case. When just one of the two is a record, a goes first exactly if b is that record.
      if (ra != rb) return rb;
      return AnsiLowerCase(a->Name()) < AnsiLowerCase(b->Name());
    });
    for (const TQELSymbolDef* d : sorted) {
      const std::string path = prefix + d->Name();
      if (Hidden(base, *d)) continue;
      std::string indent;
      for (int i = 0; i < depth; ++i) indent += "&nbsp;&nbsp;&nbsp;";
      const std::string type = TypeText(*d);
      // Depths beyond 2 share the last row style, since the page's style sheet defines
      // table_level_0 to table_level_2.
      out += "<tr class=\"table_level_" + std::to_string(std::min(depth, 2)) + "\"><td>" + indent +
             EscapeHtml(AnsiLowerCase(d->Name())) +
             ((d->Flags() & kSymbolRequired) != 0 ? " *" : "") + "</td><td>" + EscapeHtml(type) +
             "</td><td>" + EscapeHtml(MetaText(base + "\\" + path + "\\@meta.description", d->Hint())) +
             "</td></tr>";
      if (type.find("object") != std::string::npos) {
        // The depth limit bounds the nesting of rows. A record at depth 8 gets the row below
        // instead of its fields, as does one that has no definitions.
        if (d->RecordDefs() != nullptr && depth < 8) {
          SymbolRows(out, *d->RecordDefs(), base, path + ".", depth + 1);
        } else {
          out += "<tr><td colspan=\"3\"><b><i>Type Not Found:" + EscapeHtml(d->RecordTypeName()) +
                 ":</i></b></td></tr>";
        }
      }
    }
  }

  void SymbolTable(std::string& out, const TQELCustomSymbolDefs& defs, const std::string& title,
                   bool get, bool parameters, const std::string& base) {
    if (defs.GetCount() == 0) return;
    out += "<tr><td colspan=\"3\" style=\"padding-top:3px\"><b><i>" + Ansi(title) + ":</i></b></td></tr>";
    std::string sample;
    // Three shapes of sample: parameters of a GET as a query string, its result as objects inside
    // "values", and either side of a POST as one bare object.
    if (get && parameters) sample = SampleQuery(defs) + "&amp;$format=json";
    else if (get) sample = "{\"values\":[" + SampleObject(defs, base, 0) + "]}";
    else sample = SampleObject(defs, base, 0);
    out += "<tr><td colspan=\"3\" style=\"background:#525252;color:#DEDED3;padding:15px\">" + sample +
           "</td></tr>";
    SymbolRows(out, defs, base, "", 0);
  }

  void Method(std::string& out, TQELInterface& intf) {
    const uint8_t kind = intf.GetContractType();
    // A method without result fields is shown as POST whatever its kind. The choice also reaches
    // SymbolTable, where it selects the shape of the samples.
    const bool post = kind == 1 || kind == 2 || kind == 3 || kind == 17 || intf.GetFieldCount() == 0;
    const std::string base = intf.GetName();
    // Library "sample" and method "Customer.List" give "sample/customer/list"; the dots turn into
    // slashes to form the path below "/api/".
    std::string url = AnsiLowerCase(library_ + "/" + base);
    std::replace(url.begin(), url.end(), '.', '/');
    out += "<table style=\"width:100%;word-wrap:break-word\"><tr><td colspan=\"3\"><b><span id=\"" +
           EscapeHtml(HelpAnchor(base)) + "\">" + (post ? "POST" : "GET") + "  /api/" +
           EscapeHtml(url) + "</span></b></td></tr>";
    // DocFile returns finished HTML, so it is inserted without escaping, while the plain
    // description used when there is no file goes through EscapeHtml.
    const std::string doc = DocFile(base);
    if (!doc.empty()) {
      out += "<tr><td colspan=\"3\">" + doc + "</td></tr>";
    } else {
      const std::string description = MetaText(base + "\\@meta.description", intf.GetDescription());
      if (!description.empty())
        out += "<tr><td colspan=\"3\">" + Ansi("Descrição:&nbsp;") + EscapeHtml(description) + "</td></tr>";
    }
    SymbolTable(out, intf.GetParams(), "Parâmetros", !post, true, base);
    SymbolTable(out, intf.GetFields(), "Resultado", !post, false, base);
    out += "</table>";
  }

  // The documentation file of "doc/<library>/<name>" (.md, else .html) as ANSI HTML.
  std::string DocFile(const std::string& name) const {
    // The checks keep the path inside the library's doc folder. Single dots are allowed in the
    // name because method names contain them; slashes and ".." are refused with an empty result,
    // the same as a missing file.
    if (!PlainName(library_)) return {};
    for (const char c : name)
      if (c == '/' || c == '\\') return {};
    if (name.find("..") != std::string::npos) return {};
    const std::string base = platform::ProgramFolder() + "doc/" + library_ + "/" + name;
    const std::string markdown = ReadWhole(base + ".md");
    // The .html file is tried only when the .md file is missing or empty.
    if (!markdown.empty()) return Utf8ToAnsi(MarkdownToHtml(markdown));
    return Utf8ToAnsi(ReadWhole(base + ".html"));
  }

  std::string library_;
  std::string profile_;
  std::string session_;
  std::unique_ptr<TJSONbase> translation_;
  // Seeded for each writer, so the sample numbers differ from one page to the next.
  std::mt19937 random_{std::random_device{}()};
};

}  // namespace

// Escapes both kinds of quote, so the result fits in attribute values as well as in text. Each
// character is handled once; escaping a text twice would turn "&lt;" into "&amp;lt;".
std::string EscapeHtml(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Used for the id attributes and for the fragment of the links; a change here moves both together.
// "Customer List" becomes "customer-list".
std::string HelpAnchor(std::string_view text) {
  std::string out = AnsiLowerCase(text);
  std::replace(out.begin(), out.end(), ' ', '-');
  return out;
}

std::string MarkdownToHtml(std::string_view markdown) {
  // The static mutex lets one conversion run at a time across all threads.
  static std::mutex lock;
  std::lock_guard guard(lock);
  // Raw HTML in the Markdown is not passed through as markup, and links are limited to the
  // protocols the library recognises.
  const mkd_flag_t flags = MKD_NOHTML | MKD_SAFELINK;
  MMIOT* document = mkd_string(markdown.data(), static_cast<int>(markdown.size()), flags);
  if (document == nullptr) return {};
  std::string html;
  if (mkd_compile(document, flags)) {
    char* text = nullptr;
    const int size = mkd_document(document, &text);
    // The text belongs to the document and goes away with mkd_cleanup, so it is copied first. A
    // failed compile leaves the result empty.
    if (size > 0 && text != nullptr) html.assign(text, static_cast<size_t>(size));
  }
  mkd_cleanup(document);
  return html;
}

std::string WriteHelpPage(std::string_view library_in, std::string_view profile_raw,
                          std::string_view object_raw, std::string_view session_raw) {
  const std::string library(library_in);
  const std::string profile = QueryText(profile_raw);
  const std::string object = QueryText(object_raw);
  const std::string session = QueryText(session_raw);
  // The profile becomes part of a file name below, so anything but a plain name ends the request
  // here. An empty one passes and stands for the default profile.
  if (!PlainName(profile)) throw Exception("Invalid profile");
  const std::string folder = platform::ProgramFolder();
  std::unique_ptr<TJSONbase> translation;
  // A library name that is not plain is no error at this point; it just gets no translation and no
  // profile list.
  if (PlainName(library)) {
    const std::string text = ReadWhole(folder + library + "." + profile + ".translation.json");
    if (!text.empty()) {
      std::string_view body = text;
      // Drops a UTF-8 byte order mark, which is not part of the JSON text.
      if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
      translation = ParseJSON(Utf8ToAnsi(body));
    }
  }
  if (!translation) translation = ParseJSON("{}");
  THelpWriter writer(library, profile, session, std::move(translation));

  std::string out =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Castelwyne Application Server</title>"
      "<style type=\"text/css\">"
      "* {text-rendering:optimizeLegibility;color:#383838;font-family:Roboto,\"Segoe UI\",\"Helvetica Neue\",Helvetica}"
      "table {width:100%;border-spacing:0;border-collapse:collapse}"
      "table td:nth-child(1) {width:2cm;min-width:8cm} table td:nth-child(2) {width:3.5cm;white-space:nowrap}"
      " table td:nth-child(3) {width:20cm}"
      "tr td {padding:4px}"
      ".table_level_0 {border-bottom:1px solid #eeeeee;background:#FAFAFA}"
      ".table_level_1 {border-bottom:1px solid #eeeeee;background:#F5F5F5}"
      ".table_level_2 {border-bottom:1px solid #eeeeee;background:#EBEBEB}"
      "ul a {text-decoration:none} ul{list-style-type:none}"
      ".overflow-y {overflow-y:auto;-webkit-overflow-scrolling:touch}"
      ".lightscroll::-webkit-scrollbar {width:10px} .lightscroll::-webkit-scrollbar-thumb {background:#bdbdbd}"
      "</style></head><body>"
      "<div style=\"display:flex;flex-direction:column;height:100vh\">"
      "<div style=\"background:#6ac4ea;color:white;padding:10px\"><span style=\"color:white\">"
      "CASTELWYNE APPLICATION SERVER</span></div>"
      "<div style=\"display:flex;flex:1;min-height:0\">"
      "<div class=\"overflow-y lightscroll\" style=\"background:rgb(244, 244, 244)\">";
  // Profile selector.
  out += "<select onchange=\"window.location=this.value\"><option value=\"/api/" +
         EscapeHtml(UrlValue(library)) + "/$help" + EscapeHtml(writer.SessionPart('?')) + "\">" +
         Ansi("perfil padrão") + "</option>";
  if (PlainName(library)) {
    std::vector<std::string> profiles;
    std::error_code error;
    const std::string prefix = library + ".";
    // The error argument makes a folder that cannot be opened yield no entries instead of an
    // exception, leaving just the default option.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      const std::string suffix = ".translation.json";
      // Requires at least one character between prefix and suffix. For library "sample" these take
      // 7 and 17 characters: "sample.sales.translation.json" has 29 and leaves "sales", while the
      // default profile's "sample..translation.json" has exactly 24 and is skipped, as it already
      // has its own option.
      if (name.size() <= prefix.size() + suffix.size() || !AnsiStartsText(name, prefix) ||
          !name.ends_with(suffix))
        continue;
      const std::string profile_name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
      if (!profile_name.empty() && PlainName(profile_name)) profiles.push_back(profile_name);
    }
    // Directory order is unspecified, so the names are sorted to keep the selector stable.
    std::sort(profiles.begin(), profiles.end());
    for (const std::string& name : profiles) {
      out += "<option value=\"/api/" + EscapeHtml(UrlValue(library)) + "/$help?profile=" +
             EscapeHtml(UrlValue(name) + writer.SessionPart('&')) + "\"" +
             (AnsiSameText(name, profile) ? " selected" : "") +
             ">" + EscapeHtml(name) + "</option>";
    }
  }
  out += "</select>";

  // The registry's mutex is held until the function returns, which is after UnlockLibrary on
  // either path.
  std::unique_lock registry(QELInterfaces().Mutex());
  TQELInterfaceLib& lib = QELInterfaces().LockLibrary(library);
  std::string content;
  try {
    // These pointers refer to interfaces inside the locked library, so they must not be used after
    // UnlockLibrary.
    std::vector<TQELInterface*> all;
    for (std::size_t i = 0; i < lib.InterfaceCount(); ++i) {
      if (ReservedMethodReason(lib.Interface(i).GetFullName()).empty()) all.push_back(&lib.Interface(i));
    }
    out += "<ul style=\"padding:5px;padding-right:15px;margin:0\">";
    // The chosen object comes first in the menu with its methods opened out; the loop after it
    // lists the other objects by name alone.
    if (!object.empty()) {
      out += "<li><a style=\"font-weight:bold;color:#6ac4ea;\" href=\"" +
             EscapeHtml(writer.Link(object, object)) + "\">&nbsp;" + EscapeHtml(object) + "</a><ul>";
      for (TQELInterface* intf : all) {
        if (!AnsiSameText(intf->GetObjectName(), object) || !writer.Shows(*intf)) continue;
        out += "<li><a href=\"" + EscapeHtml(writer.Link(object, intf->GetName())) + "\">" +
               EscapeHtml(intf->GetMethodName()) + "</a></li>";
      }
      out += "</ul></li>";
    }
    std::string previous;
    for (TQELInterface* intf : all) {
      const std::string name = intf->GetObjectName();
      // The comparison with previous catches neighbours only, so one entry per object relies on
      // the library keeping an object's interfaces together. An object with no visible method is
      // not listed.
      if (AnsiSameText(name, object) || AnsiSameText(name, previous) || !writer.Shows(*intf)) continue;
      previous = name;
      out += "<li><a style=\"font-weight:bold;\" href=\"" + EscapeHtml(writer.Link(name, name)) +
             "\">&nbsp;" + EscapeHtml(name) + "</a></li>";
    }
    out += "</ul>";
    if (!object.empty()) {
      bool heading = false;
      for (TQELInterface* intf : all) {
        if (!AnsiSameText(intf->GetObjectName(), object) || !writer.Shows(*intf)) continue;
        // The heading waits for the first visible method, so an unknown or fully hidden object
        // leaves the content empty.
        if (!heading) {
          content += "<h2 id=\"" + EscapeHtml(HelpAnchor(object)) + "\" style=\"font-size:20px\">Objeto:&nbsp;" +
                     EscapeHtml(object) + "</h2>";
          heading = true;
        }
        writer.Method(content, *intf);
        content += "<br>";
      }
    } else {
      content = writer.DocFile("index");
    }
  } catch (...) {
    // Whatever fails while the menu or the content is written must release the library before the
    // exception goes on.
    QELInterfaces().UnlockLibrary(lib);
    throw;
  }
  QELInterfaces().UnlockLibrary(lib);
  out += "</div><div class=\"overflow-y lightscroll\" style=\"padding:2% 5%;flex:1\">" + content +
         "</div></div></div></body></html>";
  // The page declares UTF-8 in its head, so the ANSI text is converted here, once and as a whole.
  return AnsiToUtf8(out);
}

}  // namespace qel
