// The application map: what one entry of an access list opens (a method with its
// parameters, or a target with parameter objects written in a small link syntax) and the
// entries it links to that the group may use. Web applications draw their menus and
// navigation from it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qel {

class IAccessList;

// Whether the group may use the key.
using TAccessCheck = std::function<bool(const std::string& key)>;

// The JSON object (Windows-1252) of the entry with the key in the list, or, without a key,
// of the target text alone. Raises "Key <key> not found" for a key that is not in the list.
// With `listing`, links that are no method, not marked for listing and carry a target
// text are left out.
std::string AppMapJSON(IAccessList* list, const TAccessCheck& granted, bool listing,
                       const std::string& target_text, const std::string& key);

// Mode 0: the members "target" and "params"; mode 1: "vars", or nothing without
// variables. Raises "Syntax error" for a value before any name.
std::string ParseLinkSyntax(std::string_view link, int mode);

// Whether the method's contract has a visible output field; raises for a missing method.
bool InterfaceHasVisibleField(const std::string& method);

}  // namespace qel
