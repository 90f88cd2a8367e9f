// Names of the temporary files that streams spill to. Every name of a process is distinct:
// "qelSTR", the process tag (process id "." module instance), "%" and a counter. The files
// live in a folder private to the user (mode 0700) under $TMPDIR or /tmp, so no other
// user can see, pre-create or redirect them.
#pragma once

#include <string>

namespace qel {

// The user's private spill folder, ending in '/'; made (0700) when missing. Raises EOSError
// when it cannot be made, or when the path is taken by anything other than a folder of
// this user (a link, a file, another user's folder).
std::string TempStreamFolder();

// A new name in TempStreamFolder(); the file itself is not created here.
std::string GetTempStreamFileName();

// "<process id>.<module instance>", computed once per process.
const std::string& TempStreamProcessTag();

}  // namespace qel
