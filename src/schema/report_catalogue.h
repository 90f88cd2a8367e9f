// The report catalogue: report, cube, dashboard, viewlet, portal and HTML descriptors (XML
// files beside the program) become rows of the database table RELATORIOS_CATALOGO, keyed
// by the GUID each descriptor declares, so that client applications find them in the
// database. The table belongs to the application's dictionary; it is not made here.
#pragma once

#include <string>

namespace qel {

class IqelConnection;

struct TReportPattern {
  const char* pattern;
  const char* type;
};
inline constexpr TReportPattern kReportPatterns[] = {
    {"*.MDR", "mda.report"}, {"*.MDC", "mda.cube"},    {"*.MDD", "mda.dashboard"},
    {"*.MDV", "mda.viewlet"}, {"*.MDP", "mda.portal"}, {"*.MDH", "mda.html"},
};

// The attribute of the first element of that name under the document element; empty when
// there is none (or the document does not parse).
std::string ReadXmlAttribute(const std::string& element, const std::string& xml,
                             const std::string& attribute);
// Registers one descriptor file on the connection's open transaction.
void RegisterReportFile(IqelConnection& connection, const std::string& type,
                        const std::string& file);

}  // namespace qel
