// The rules every universe document meets before the model reads it, wherever it comes
// from (the program folder, the broker's methods, a caller's write):
// - its name is a plain file name inside the "mdmeta" folder: no path separator, no "..",
//   nothing absolute, no NUL, not empty;
// - it is well-formed XML (one root element, every "&" a reference) within bounds a universe never needs to pass (size, nesting
//   depth, attribute length) and declares no document type, so a hostile document cannot
//   make the broker expand entities or exhaust its memory or stack.
// - its bytes are in the encoding it declares: one that declares UTF-8, or no encoding, or
//   begins with a UTF-8 byte order mark is UTF-8, whether it is being written or read (a
//   file copied into the folder by hand is refused as its write would be, never read by
//   a guess at Windows-1252).
// Failures raise EXMLError with a message that names the element at fault; callers add
// the document's name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/byte_stream.h"
#include "foundation/xml_object_model.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EMDOMetaNameError, Exception);

inline constexpr int64_t kMaxMetaDocumentBytes = 16 * 1024 * 1024;
inline constexpr int32_t kMaxMetaDocumentDepth = 64;
inline constexpr int64_t kMaxMetaAttributeBytes = 64 * 1024;

// Why the name is no plain document name as above (also: blank, blanks around it, a
// control character, a leading "." as the folder's own hidden files have); empty when it
// is one.
std::string DocumentNameFault(std::string_view name);
// True for a plain document name.
bool IsPlainDocumentName(std::string_view name);
// Raises EMDOMetaNameError "Nome de documento inválido: "<name>" (<reason>)" unless the
// name is plain.
void CheckDocumentName(std::string_view name);

// The name without its extension, followed by "!": extension documents of "vendas.mdu"
// are named "vendas!<anything>".
std::string ExtensionPrefix(std::string_view name);
// The name without its extension ("vendas!extra.mdu" gives "vendas!extra").
std::string WithoutExtension(std::string_view name);

// The error of a document its storage does not have; it names the document only, never a
// folder of the server.
EFOpenError MissingDocumentError(std::string_view name);

// The stream's bytes from its position to its end; EXMLError when they are more than a
// document may hold.
std::string ReadMetaStream(TStream& stream);

// The bytes to store for a document handed over: its own bytes, in the encoding it
// declares. A document that declares UTF-8, or nothing, must be UTF-8 (EXMLError
// otherwise: no guess at Windows-1252, which valid UTF-8 bytes would defeat); Windows-1252,
// ISO-8859-1 and ASCII are kept as they are; a byte order mark or a wide encoding means
// the bytes are the document's already. Another declared encoding raises EXMLError
// naming it.
std::string EncodeMetaDocument(std::string_view text);

// Parses the bytes into the model after the checks above (also: one root element and no
// text beside it, every "&" a predefined entity or a character reference; bytes read as
// UTF-8 that are no UTF-8 are refused with the offset and line of the first). Raises
// EXMLError.
void ParseMetaDocument(std::string_view bytes, TxpObjModelEx& model);

}  // namespace qel
