// Replacing a file by a new one whole, or not at all: the bytes go to a
// temporary file beside it, which takes its place by a rename once it is
// complete. A run that fails, or is interrupted, leaves the old file as it
// was (or no file, as before). Pack writes its packed file so; TreeReplace.h
// replaces an unpacked tree the same way.

#ifndef DECLS_FILEREPLACE_H_
#define DECLS_FILEREPLACE_H_

#include <functional>
#include <string>

#include "Common.h"

class TFileStream;

// Writes the whole new file into stream: drOk, or the status of a failure
// it noted itself (in the failure ReplaceFileWith is given). It may raise
// EWriteError and std::bad_alloc; ReplaceFileWith takes them for a failure
// of the write.
using TFileWriter = std::function<TDeclsResult(TFileStream* stream)>;

// Writes file (not empty) anew by write. When file is a symbolic link to a
// file, the file it leads to is written (see LinkedFile), and the link
// stays. The bytes go to a temporary file beside it, "~decls" N ".tmp" with
// the first N whose name is free when it is made, open to its owner alone
// until it is complete; it then takes the permission bits of the file it
// replaces (or of a new file) and replaces it once everything was written
// and forced to the device. On any failure or interrupt it is removed and
// an existing file stays as it was. drDeleteFailed (an existing file cannot
// be replaced), drCreateFailed (file cannot be created, or is a directory
// or a link that leads to no file, or its permission bits cannot be kept),
// drWriteFailed, drOutOfMemory, or the status of write. Every failure is
// noted in *failure, which write notes its own in as well; one on the
// temporary file is noted on file, the temporary file's name in the reason.
TDeclsResult ReplaceFileWith(const std::string& file, const TFileWriter& write,
                             TFailure* failure);

#endif  // DECLS_FILEREPLACE_H_
