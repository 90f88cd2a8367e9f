// Which methods a GET may run. A GET is a read: links, prefetchers and caches repeat it,
// and a page on another site can make a browser send one with its cookies. So a GET runs
// only a method that is known to read:
// - its contract is "read" or "descriptor" (the library's author declared it);
// - its contract is "create", "update" or "delete": never;
// - any other method only when it is a script whose statements read (no insert, update,
//   delete, merge, execute, create, alter, drop, recreate, truncate, grant or revoke, no
//   "#CREATETABLE" or "#CREATEVIEW") and whose "#CALL"s name only methods that pass this
//   same rule; a method outside the script language (JavaScript, native) without a read
//   contract cannot be seen into, so it is not run by GET either.
// The words are looked for outside quotes and comments, so a false alarm ("select ... for
// update") only asks the client to POST.
#pragma once

#include <string>
#include <vector>

namespace qel {

// "" when a GET may run the method (also for a method that does not exist: the caller
// answers that), else why not, naming the method.
std::string WhyGetMayNotRun(const std::string& method);

// The first word of a script's text that writes, or "" when it reads only; the methods
// its "#CALL"s name are added to `calls` (an unreadable name as "").
std::string ScriptWritingWord(const std::string& text, std::vector<std::string>& calls);

}  // namespace qel
