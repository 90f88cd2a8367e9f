// TMDOMetaFolder: the broker's side of the "qelsystem.mdmeta.*" methods, over the program
// folder's "mdmeta" folder. It answers documents with their extension documents, the
// root headers of documents and the extension names of a document, and writes a document
// a caller sends. Every name from a caller is a plain name inside the folder; a document
// is written only when it passes the document rules (meta_document.h), to a new file that
// then replaces the old one, so a refused or failed write changes nothing.
#pragma once

#include <string>
#include <string_view>

#include "multidim/storage/meta_storage.h"
#include "recordset/recordset.h"

namespace qel {

class TMDOMetaFolder {
 public:
  // The folder ends in "/"; by default the program's "mdmeta".
  explicit TMDOMetaFolder(std::string folder);
  TMDOMetaFolder();

  // Appends (objname, data) rows to the document rows: each named document the folder
  // holds, followed by its extension documents, each document once. Names the folder does
  // not hold add nothing.
  void Read(const TStringArray& names, TqelRecordset& rows) const;
  // Appends (objname, elementname, data) rows: for each named document (none: every
  // document of the folder) whose root element is one of element_names (none: any), the
  // root's attributes as "name=value" lines. A named document that is not well-formed
  // raises; in the listing of every document it is left out.
  void ReadHeaders(const TStringArray& names, const TStringArray& element_names,
                   TqelRecordset& rows) const;
  // The names of the document's extension documents, sorted.
  TStringArray ListExtensions(const std::string& name) const;
  // Stores the text as the document (in place of one whose name differs only in case), in
  // the encoding it declares (EncodeMetaDocument), and counts the write in the folder's
  // ".written" file (meta_generation.h). Raises EMDOMetaNameError, EXMLError (the
  // document rules) or a file error.
  void Write(const std::string& name, std::string_view text) const;

 private:
  // The documents of the folder, sorted by name (hidden and non-regular entries left out).
  TStringArray Documents() const;
  std::string Existing(const std::string& name) const;
  std::string Load(const std::string& file_name) const;

  std::string folder_;
};

}  // namespace qel
