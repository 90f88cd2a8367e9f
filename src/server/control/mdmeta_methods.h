// The broker's methods over the universe documents of the program's "mdmeta" folder, which
// broker-bound universes read through their storage: "qelsystem.mdmeta.read" (a document
// with its extension documents, or the documents a name list holds),
// "qelsystem.mdmeta.readheader" (root elements and their attributes),
// "qelsystem.mdmeta.listextensions" and "qelsystem.mdmeta.write". Reading needs the login
// every method needs; writing needs an administrator's. Names are plain names inside the
// folder, and a document is written only when it passes the document rules.
#pragma once

namespace qel {

// Registers the four methods in the in-process method table.
void RegisterMetaStorageMethods();

}  // namespace qel
