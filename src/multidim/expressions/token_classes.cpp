/*
 * Builds the message for a token that is not one of those a grammar rule expects, by testing the
 * expected set against a table of class names. Colon, option and comma have no entry in that
 * table, so they add nothing to the text.
 */
#include "multidim/expressions/token_classes.h"

#include <array>

#include "foundation/ansi.h"

namespace qel::expr_tree {

std::string ExpectMessage(TTokenClasses expected, const std::string* found) {
  struct Named {
    TTokenClass cls;
    const char* name;
  };
  // The order the message lists them in.
  static const std::array<Named, 12> kNames = {{
      {kClassIdentifier, "Identificador"},
      {kClassOpenBlock, "Início de Bloco de Expressão"},
      {kClassCloseBlock, "Fim de Bloco de Expressão"},
      {kClassValue, "Valor"},
      {kClassBoolean, "Operador Boleano"},
      {kClassComparison, "Operador de Comparação"},
      {kClassExpression, "Operador de Expressão"},
      {kClassEnd, "Fim da Expressão"},
      {kClassSemicolon, "Fim de linha"},
      {kClassBegin, "Início de bloco"},
      {kClassEndWord, "Fim de bloco"},
      {kClassCommand, "Início de bloco de comando"},
  }};
  std::string names;
  for (const Named& named : kNames) {
    if ((expected & ClassBit(named.cls)) == 0) continue;
    // Identifier and value together give "Identificador ou Valor".
    if (!names.empty()) names += " ou ";
    names += named.name;
  }
  const std::string shown = found != nullptr ? *found : "(fim da expressão)";
  // A found token's text is joined as it came; only the literals written here go through Ansi.
  return Ansi("Esperado " + names + " mas encontrado \"") + (found != nullptr ? shown : Ansi(shown)) +
         "\"";
}

}  // namespace qel::expr_tree
