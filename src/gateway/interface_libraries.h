// The interface libraries a gateway takes from another folder ("lib" of the configuration's
// "host" element): every "*.qel" file there is copied beside the program at each start,
// replacing the file of that name, so that a gateway serving another installation's
// methods describes them as they are there. Each copy is logged to "HTTP_SERVER_LIB"; one
// that fails is logged with its error and the next file follows.
#pragma once

#include <string>
#include <vector>

namespace qel {

inline constexpr char kLibraryCopyLogName[] = "HTTP_SERVER_LIB";

// Copies the libraries of the folder into the program's folder and answers the names of
// the files copied. Nothing happens when the folder is the program's own.
std::vector<std::string> CopyInterfaceLibraries(std::string folder, const std::string& program_folder);

}  // namespace qel
