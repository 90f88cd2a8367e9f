// The statement parser: walks a statement's tokens once and registers a macro occurrence
// for every written macro and every implicit rewrite of plain SQL (comments, TRUE/FALSE,
// the select list, WHERE, the column and value lists of an INSERT, optional text in
// brackets, a result name after SELECT/INSERT). It also turns the statement forms that span
// several statements into commands of their own: #EACH loops, #IF blocks, #BEGIN ... #END
// blocks and a text holding several statements separated by ";".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel {

class TqelEvaluator;

// Registers the occurrences of text (offsets shifted by base_offset) in the evaluator and
// sets the command fields the text implies (target table, view name, loop and block flags,
// header length); may split the command and make block commands.
void ParseScriptStatement(TqelEvaluator& evaluator, std::string_view text, int32_t base_offset);

struct TEachHeaderScan {
  bool loop = false;
  bool each_then_next = false;  // the header is followed by ";" or by nothing
};
// Whether the text is a loop: an #EACH header before any #BEGIN.
TEachHeaderScan PreScanEachHeader(std::string_view text);

// The database functions allowed when compatibility is forced (without case).
bool IsAllowedNativeFunction(std::string_view name);

}  // namespace qel
