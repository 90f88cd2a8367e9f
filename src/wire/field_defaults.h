// Default values of recordset fields: the default text of a field's definition gives the
// value a new row starts with. The forms, by the field's type letter:
// - D, H, T: "today", "today+n", "today-n" (days) — the date, moment or time of day now;
// - N: "day", "month", "year", each optionally "+n" or "-n" — a part of today's date;
// - any type: "library.object.method([name = value, value, ...], FIELD, flag)" — the
//   field FIELD of the first row the method answers (the flag is accepted and ignored);
// - R: the Base64 of a recordset's stream form, copied into the field's own structure;
// - A: "(text)" and, for a text of no fixed size, any text — the text itself;
// - "regvalue('KEY', 'SECTION', 'NAME', DEFAULT)": a value of the user's registry
//   (platform/registry_key.h): A, B and N the value NAME of the subkey KEY\SECTION, or
//   DEFAULT (B: true for "TRUE", "T" or "1"); D, H, T and M the value SECTION of KEY
//   itself, none when it is missing;
// - otherwise one token (or a short date or list text) taken as the value's text;
//   B takes the text's integer: true when it is not 0.
// Dates and times come from the server's clock (client_recordset.h); the parts of
// today's date from the local one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/variant.h"

namespace qel {

class TQELSymbolDef;
class TqelRecordset;

// Runs a method named by a default: the parameter recordset in, its result out.
using TDefaultCallProvider =
    std::function<std::unique_ptr<TqelRecordset>(const std::string& method, TqelRecordset& params)>;

// The value of one default text for the field (unassigned when it gives none). Answers
// whether the form was one of the computed ones (dates, date parts, method calls,
// recordsets). Raises "Erro na expressão" for a text of no known form and "Uso de
// variáveis não suportado" for a name where a method call's value belongs. Without a
// provider a method call goes to the broker at `address` ("host:port").
bool EvaluateDefault(const TQELSymbolDef& definition, const TDefaultCallProvider& provider,
                     Variant& value, std::string_view text, const std::string& address);

// Stores the default of every field that has one into the current row, in definition
// order, starting a new row when none is being written. With quiet, a default that
// cannot be evaluated leaves its field as it is; without, its error is raised. A value
// the field cannot take raises "Erro atribuindo default ao atributo <field> da transação
// <structure>" and the error's text.
void ApplyFieldDefaults(TqelRecordset& recordset, const std::string& address, bool quiet,
                        const TDefaultCallProvider& provider);

}  // namespace qel
