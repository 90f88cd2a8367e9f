// The elements the object readers share: tables, table relations, outriggers, attribute
// and level elements, and the method and contract schemas. One TObjectReading carries
// what a reader of one document into one object keeps while it walks the document.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <pugixml.hpp>

namespace qel {

class TMDO;
class TMDOAttribute;
class TTablesSchema;

struct TObjectReading {
  TObjectReading(TMDO& object, std::string file_name) : mdo(object), file(std::move(file_name)) {}

  TMDO& mdo;
  std::string file;          // the document name as the object asked for it
  bool class_file = false;   // a class (".mdc") document
  bool merge = false;
  bool inherits = false;     // the root element names a document to inherit
  std::string base;          // levels named so are the main level
  bool parent_key = false;   // an inherited key attribute was there before this document
  std::string parent_key_field;
  std::string parent_key_table;
  bool any_caption = false;  // some attribute has a caption
  bool any_visible = false;  // some attribute is visible in the default level
};

// The members of the list "tables" (right edge from right_attribute), each with
// contract_name when given.
void ReadTables(TObjectReading& reading, const pugi::xml_node& root, const char* right_attribute,
                const std::string& contract_name);
// The members of the list "relations": one table relation per condition, a group per member.
void ReadTableRelations(TObjectReading& reading, const pugi::xml_node& root);
// The members of the list "outriggers" of an object file.
void ReadOutriggers(TObjectReading& reading, const pugi::xml_node& root);
// The condition text of the element "conditions": into the object's conditions (and,
// qualified by its key, its qualified conditions), joined with AND to those there already.
void ReadConditions(TObjectReading& reading, const pugi::xml_node& root);
// An attribute element of level level_name (table level_table).
TMDOAttribute& ReadAttributeElement(TObjectReading& reading, const pugi::xml_node& element,
                                    const std::string& level_name, const std::string& level_table);
void ReadLevelElement(TObjectReading& reading, const pugi::xml_node& element);
// A schema over a broker method: its result fields from the contract registry.
void AddMethodSchema(TObjectReading& reading, const std::string& method,
                     const std::string& contract_name);
// The schema of a contract object; the caller adds its fields.
TTablesSchema& AddContractSchema(TObjectReading& reading, const std::string& contract_name);
// One field per attribute of the object on its contract schema.
void AddContractFields(TObjectReading& reading, TTablesSchema& schema);

}  // namespace qel
