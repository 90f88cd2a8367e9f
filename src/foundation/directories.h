// Folder helpers for the files the system keeps beside the program (trace/, cache/,
// logs/...): whether a folder exists, and making one with its missing parents.
#pragma once

#include <string>

namespace qel {

// The path exists and is a directory.
bool IsDirectory(const std::string& path);
// Creates the directory and any missing parents. An empty path raises
// "Erro criando diretório"; a trailing '/' is dropped; failures to create are not
// reported (callers find out when they use the folder).
void CreateDirectoryPath(const std::string& path);

}  // namespace qel
