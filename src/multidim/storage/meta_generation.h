// How a process learns that universe documents it parsed were changed since: every
// document written through the broker's methods counts in the folder's hidden file
// ".written", the folder itself changes whenever a document is replaced, added or
// removed, and each document's own stamp (inode, size, modification and change times)
// whenever its content is written in place (a file copied over it). Whoever keeps loaded
// universes between requests asks MetaDocumentsGeneration before each use. The first look
// at a folder sets a watch on it (inotify) and notes its stamp (a listing of the folder
// and a stat per document); later looks read the process's queue of the folder's events,
// queued by the very call that changed a file, so a change made before the request, by
// any process, is seen by it. A folder that cannot be watched (no watch could be set, or
// a document is a link, symbolic or hard, whose file changes unseen through another name)
// is stamped at every look.
// When a folder changed, the process forgets every parsed document of the parsed-file
// cache and the generation grows, so universes loaded under an older generation are
// dropped and read again. Each process (the master and every worker) looks for itself: a
// document written through any of them is served by all of them from their next request
// on.
#pragma once

#include <cstdint>
#include <string>

namespace qel {

// The generation of the documents of the folder (ending in "/"); the first look at a
// folder only notes its stamp.
int64_t MetaDocumentsGeneration(const std::string& folder);
// The same for the program's "mdmeta" folder.
int64_t MetaDocumentsGeneration();

// Counts one more written document in the folder's ".written" file (the writer calls it
// after the document is in place).
void NoteMetaDocumentWritten(const std::string& folder);

}  // namespace qel
