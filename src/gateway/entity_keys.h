// The key of one entity of a universe's set as clients write it between the set's
// parentheses: one literal ("2", "'Porto'", "datetime'2026-01-05T00:00'", "2026-01-05"),
// alone or by the key's name ("id=2"). A key is read only as a value of its attribute's
// type, so that it always compares one value and nothing of it is read as script. A
// $filter's literals are read by the same reading.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel {

class TMDO;
class TMDOAttribute;
struct TODataParams;

// The attribute a universe's object is read by key with, and that its entity type declares
// as its key: the main level's key attribute, or else its first attribute. Null for an
// object without attributes.
TMDOAttribute* DeclaredKeyAttribute(TMDO& mdo);

// "(id=2)" gives the name "id" and the literal "2"; "(2)" no name and "2". Unless what
// stands before the "=" is a name, the whole text is one literal ("1 or 1=1").
void SplitEntityKey(const std::string& key, std::string& name, std::string& literal);

// The key's literal as a condition of the model compares the attribute of `data_type` (the
// model's types) with it: a whole number, a number, a quoted text, a day ('2026-01-05') or a
// moment ('2026-01-05 10:30:00'). Raises, naming the literal and what the key takes, when it
// is no value of that type.
std::string ModelKeyLiteral(const std::string& literal, uint8_t data_type);

// A $filter's literals as the model's query text reads them, each read as a key's literal
// is: a quoted text with '' for a quote ('O''Neil'), datetime'...', datetimeoffset'...',
// time'...' and guid'...', and numbers with the suffix of their type (2L, 1.5M, 2.5d).
// Raises naming a literal it cannot read; the rest of the text is left as it is.
std::string ODataFilterLiterals(std::string_view filter);

// The name of the type of a model's data type that a message tells the client ("a whole
// number", "a text", "a date", ...).
std::string KeyTypeWords(uint8_t data_type);

}  // namespace qel
