// Objects reached by a dotted path ("vendas.cliente.cidade.nome"): each step becomes the
// derived object of an outrigger, declared or made here from the relations between the
// step's owner and the object the step names, so that look-ups by path find them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel {

class TMDUniverse;

// The path up to the next "." at or after position, with position moved past that dot;
// the whole path, with position npos, when there is none.
std::string NextSegment(std::string_view path, size_t& position);
// After the last ".", or fallback when there is none.
std::string LastSegment(std::string_view text, std::string_view fallback);
// Before the last ".", or "".
std::string ParentPath(std::string_view text);

// Makes the objects of the path that are not there yet; with load, the last object
// stepped from is loaded. Raises "Não existe relação entre ..." when a step names neither
// an outrigger, nor an object, nor an attribute.
void MaterializeObjectPath(TMDUniverse& universe, const std::string& path, bool load);

}  // namespace qel
