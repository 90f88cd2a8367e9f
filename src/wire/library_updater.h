// The interface repository of a client program brings its libraries up to date from the
// broker that publishes them before it opens them: a library (or one part of a split
// library) of the program's folder through the module update store, and with a library,
// the extension libraries the broker publishes for it ("library!name.qel"). A file
// replaces the local copy only after its CRC-32 matched the broker's descriptor; names
// the broker lists are taken only when they are plain file names.
#pragma once

namespace qel {

// Installs the updater in the repository (client programs only: the broker reads its own
// libraries as they lie).
void InstallLibraryUpdater();

}  // namespace qel
