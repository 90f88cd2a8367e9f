// Registering report descriptors in RELATORIOS_CATALOGO.
#include "schema/report_catalogue.h"

#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>

#include "db/db_interfaces.h"
#include "foundation/exception.h"
#include "foundation/field_type.h"
#include "recordset/var_data.h"
#include "recordset/variant_convert.h"
#include "schema/database_patcher.h"
#include "schema/patcher_helpers.h"
#include "schema/folder_files.h"

namespace qel {
namespace {

// Turns descriptor files into catalogue rows, replacing the row that has the same GUID.
// RegisterReports walks the patterns and passes each matching file to RegisterReportFile, which
// reads the bytes, takes GUID, name and category from the XML, and stores the whole file in DADOS.
// The key is looked up before the old row is deleted, so a report registered again keeps its
// number. All files share one transaction, committed after the last.
std::string ReadWholeFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw EFOpenError("Cannot open file \"" + file + "\"");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

ComPtr<IqelQuery> Prepared(IqelConnection& connection, const char* sql, const std::string& guid) {
  ComPtr<IqelQuery> query;
  connection.NewQuery(query.Receive());
  query->SetSQL(sql);
  query->Prepare();
  ComPtr<IqelParams> params;
  query->GetParams(params.Receive());
  // The query for the next key has no parameter, so the GUID is bound only where the statement
  // asks for one.
  if (params->GetCount() > 0) SetParam(params.Get(), 0, TFieldType::kString, VarData(guid));
  return query;
}

// Tries the key already stored under the GUID, then the next free one: with 7 as the highest key a
// new report gets 8, and in an empty table COALESCE makes it 1.
int32_t ReportKey(IqelConnection& connection, const std::string& guid) {
  for (const char* sql :
       {"SELECT RELATORIOS_CATALOGO FROM RELATORIOS_CATALOGO WHERE GUID = :GUID",
        "SELECT COALESCE(MAX(RELATORIOS_CATALOGO),0)+1 FROM RELATORIOS_CATALOGO"}) {
    ComPtr<IqelQuery> query = Prepared(connection, sql, guid);
    query->Open();
    if (query->Eof()) {
      query->Close();
      continue;
    }
    ComPtr<IqelFields> fields;
    query->GetFields(fields.Receive());
    VarData key;
    fields->GetValue(0, key.Out());
    query->Close();
    return VarToInteger(ToVariant(key.Raw()));
  }
  return 1;
}

}  // namespace

std::string ReadXmlAttribute(const std::string& element, const std::string& xml,
                             const std::string& attribute) {
  pugi::xml_document document;
  if (!document.load_buffer(xml.data(), xml.size())) return {};
  const pugi::xml_node root = document.document_element();
  const pugi::xml_node found = root.find_node([&](const pugi::xml_node& node) {
    return node.type() == pugi::node_element && element == node.name();
  });
  // An absent attribute reads as an empty string, so callers cannot tell it from an absent element
  // or an empty value.
  return found ? found.attribute(attribute.c_str()).value() : std::string();
}

void RegisterReportFile(IqelConnection& connection, const std::string& type,
                        const std::string& file) {
  const std::string data = ReadWholeFile(file);
  std::string kind, guid, description, classification;
  std::string category = "RELATORIOS INTERNOS";
  // The first element name with a non-empty guid decides the kind, so the order matters: a file
  // with guids on both a dash and a portal element is taken as a dash.
  for (const char* candidate : {"dash", "portal", "template", "viewlet"}) {
    if (ReadXmlAttribute(candidate, data, "guid").empty()) continue;
    kind = candidate;
    break;
  }
  if (!kind.empty()) {
    guid = ReadXmlAttribute(kind, data, "guid");
    description = ReadXmlAttribute(kind, data, "description");
    // A viewlet's category is its path attribute, even when empty; template and report keep
    // RELATORIOS INTERNOS, and dash and portal get an empty category.
    if (kind == "viewlet") {
      classification = ReadXmlAttribute("viewlet", data, "class");
      category = ReadXmlAttribute("viewlet", data, "path");
    } else if (kind != "template") {
      category.clear();
    }
  } else {
    guid = ReadXmlAttribute("report", data, "guid");
  }
  const int32_t key = ReportKey(connection, guid);
  // Delete and insert belong to the caller's transaction, so rolling it back after a failed insert
  // brings the old row back.
  Prepared(connection, "DELETE FROM RELATORIOS_CATALOGO WHERE GUID = :GUID", guid)->ExecSQL();
  ComPtr<IqelQuery> insert;
  connection.NewQuery(insert.Receive());
  insert->SetSQL(
      "INSERT INTO RELATORIOS_CATALOGO(RELATORIOS_CATALOGO, NOME, CATEGORIA, NIVEL, DADOS, "
      "DESCRICAO,  GUID, TIPO, CLASSIFICACAO) VALUES ( :RELATORIOS_CATALOGO, :NOME, :CATEGORIA, "
      ":NIVEL, :DADOS, :DESCRICAO,  :GUID, :TIPO, :CLASSIFICACAO)");
  insert->Prepare();
  ComPtr<IqelParams> params;
  insert->GetParams(params.Receive());
  // Without a description the name is the file's name with its extension, such as VENDAS.MDR.
  const std::string name =
      description.empty() ? std::filesystem::path(file).filename().string() : description;
  // Positions follow the VALUES list, so a column added in the middle of the statement shifts the
  // indexes after it.
  SetParam(params.Get(), 0, TFieldType::kInteger, VarData(key));
  SetParam(params.Get(), 1, TFieldType::kString, VarData(name));
  SetParam(params.Get(), 2, TFieldType::kString, VarData(category));
  SetParam(params.Get(), 3, TFieldType::kInteger, VarData(int32_t{0}));
  params->SetBlob(4, data.data(), static_cast<int32_t>(data.size()));
  SetParam(params.Get(), 5, TFieldType::kString, VarData(std::string()));
  SetParam(params.Get(), 6, TFieldType::kString, VarData(guid));
  SetParam(params.Get(), 7, TFieldType::kString, VarData(type));
  SetParam(params.Get(), 8, TFieldType::kString, VarData(classification));
  insert->ExecSQL();
}

void TDatabasePatcher::RegisterReports() {
  Notify("", "Registrando Relatorios");
  // Uncommitted work on the connection is discarded here, so anything worth keeping must be
  // committed before the call.
  if (connection_->InTransaction()) connection_->Rollback();
  connection_->StartTransaction();
  for (const TReportPattern& pattern : kReportPatterns) {
    // An exception from any file leaves the loop before the commit, so the files registered before
    // it are not made permanent here either.
    for (const std::string& file : MatchingFiles(files_folder_, pattern.pattern)) {
      RegisterReportFile(*connection_, pattern.type, file);
    }
  }
  if (connection_->InTransaction()) connection_->Commit();
}

}  // namespace qel
