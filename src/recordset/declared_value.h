// A value a client sent for a parameter, read by the type the method declares for it:
// exactly, or refused naming the parameter. Every road that takes values from outside (a
// query string, a JSON body, an entity key, a binary package whose definitions are the
// client's own) reads them here, so that no road rounds a fraction, reads a word as zero
// or a number out of range as another one.
#pragma once

#include "foundation/variant.h"

namespace qel {

class TQELSymbolDef;

// Null, empty and "" stay null. A whole number (N or "+" without places) takes an integer,
// a float without a fraction or a text of one, within 32 bits; a number of places or money
// takes a number or a text of one (a text stays text, for the field to read its digits
// exactly); a Boolean takes true/false, T/F, 1/0 or a number; a date, a moment or a time
// of day takes a date value or its text ("yyyy-mm-dd[ hh:nn[:ss[.zzz]]]", "hh:nn[:ss]").
// Texts, pictures and rows pass as they are. Raises EConvertError "Parameter <name> ...".
Variant DeclaredValue(const Variant& value, const TQELSymbolDef& definition);

}  // namespace qel
