// The request's OData options, passed by value along every step of a gateway request: the
// query options the dispatcher read ("$top", "$select", "$format", ...), what the reply
// may be (deflated, dates in ISO form, the case of field keys) and the extra parameters a
// path or a query document named.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "foundation/variant.h"

namespace qel {

struct TODataParams {
  int32_t Skip = 0;
  // 0 means no limit.
  int32_t Top = std::numeric_limits<int32_t>::max();
  int32_t Pages = 0;
  std::string Expand;
  std::string Select;
  std::string Filter;
  std::string Order;
  // The request's host text followed by "/api".
  std::string BaseUrl;
  // "$callback": the reply is wrapped as callback(...).
  std::string Callback;
  // "json" or "xml".
  std::string Format;
  uint8_t Deflate = 0;
  std::vector<Variant> ParamValues;
  std::vector<std::string> ParamNames;
  std::string Verb;
  std::string EntitySet;
  double Version = 0;
  // The field named before a final "$value" segment.
  std::string ValueField;
  uint8_t IsoDates = 0;
  // ISO dates shifted from local time to UTC.
  uint8_t IsoTzDates = 0;
  // 0 lower case, 1 upper case, 2 unchanged field keys.
  uint8_t IdentifierCase = 0;
  // 0 the metadata URL, 1 "full" (field descriptions), 2 "none".
  uint8_t MetadataMode = 0;
  // Only the fields that carry the visible flag are written, with or without $select (the
  // rows of a query whose own members, such as those a filter or a join reads, stay hidden).
  uint8_t VisibleOnly = 0;
  // "$inlinecount=allpages" or "$count=true": "odata.count" is the number of all the rows,
  // whatever "$skip" and "$top" leave out.
  uint8_t CountTotal = 0;
  // A final "$count" segment: the reply is that number alone, as text.
  uint8_t CountOnly = 0;
  // The context URL of a JSON answer ("odata.metadata") when the rows' definitions do not
  // name it (a universe's entity set).
  std::string ContextUrl;
  // How the rows nested in a field are written when the answer's document declares them
  // (a universe's expanded object), by the field's name in upper case: their entity type
  // and each nested field's name, by the column's name in upper case. Such rows carry no
  // description of their own fields.
  struct TNestedNames {
    std::string Type;
    std::map<std::string, std::string> Fields;
  };
  std::map<std::string, TNestedNames> NestedNames;
  // Where an Atom document's entries live: the root of the service that answered
  // ("http://host:port/api/sample/", the request's scheme, host and port) and the path of
  // the rows under it ("customer", "customers/list"). An entry's id is the root, the path
  // and the row's key; the path of one entity read by its key names it ("customer(2)").
  std::string ServiceRoot;
  std::string EntityPath;
  // A universe's rows name their entity by the one key its set's type declares: with
  // IdByKeyField an entry's id is the root, KeySet and the value of the field KeyField (by
  // its alias, in any case) as a key literal ("customers(2)"), and a row without that field,
  // or of no set, gets no id. A method's rows go by EntityPath and the fields their
  // definitions mark as keys.
  uint8_t IdByKeyField = 0;
  std::string KeySet;
  std::string KeyField;
  // The type the service document declares for the rows, which XML writes as each
  // element's m:type; empty for the type of the rows' own structure (a method's). With
  // UndeclaredRows no document declares one (a universe's query document): no m:type.
  std::string RowType;
  uint8_t UndeclaredRows = 0;
};

}  // namespace qel
