// TDeclsPacker: gathers an unpacked directory tree into memory and writes it
// as a packed decls file.

#ifndef DECLS_DECPACK_H_
#define DECLS_DECPACK_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common.h"
#include "Declsinfo.h"
#include "FloatText.h"
#include "platform/Strings.h"

class TDirHandle;

class TDeclsPacker {
 public:
  TDeclsPacker();
  ~TDeclsPacker();
  TDeclsPacker(const TDeclsPacker&) = delete;
  TDeclsPacker& operator=(const TDeclsPacker&) = delete;

  // Releases the tree held and returns to the empty state.
  void Clear();

  // Reads the tree under dir: the floats of "_floats.txt" (when it is
  // longer than 3 bytes; lines that hold no number are passed over) and one
  // TDeclsTrunk for every subdirectory whose name is a number (others are
  // passed over). Everything is read from dir opened once, each directory
  // relative to its parent; no link is followed. drEmptyName,
  // drDirNotFound (dir is not a directory, or is a link), drReadFailed (the
  // float file is there but cannot be opened or read, or is a link or
  // something else than a file, or holds more than MaxFloats values),
  // drOutOfMemory, the first failure of a listing or a trunk, or drNoData
  // when the tree holds neither a float nor a trunk directory with a block
  // (there is nothing to pack). A failed
  // Assemble leaves the packer empty.
  TDeclsResult Assemble(const std::string& dir);

  // Writes the packed decls file: the header, the float table and the
  // trunks in ascending number. The file is replaced whole or not at all,
  // by ReplaceFileWith (FileReplace.h): a link is followed to the file it
  // leads to, the bytes go to a temporary file beside it that is renamed in
  // once complete, and on any failure or interrupt an existing file stays
  // as it was. drEmptyName, drNoData (nothing assembled), drNoFloatTable,
  // the first trunk's failure, or a failure of the replacement
  // (drDeleteFailed, drCreateFailed, drWriteFailed, drOutOfMemory). A
  // failure on the temporary file is noted on file, the temporary file's
  // name in the reason.
  TDeclsResult Write(const std::string& file);

  // The failure Write would meet in what Assemble gathered, for an output
  // it can write: drNoFloatTable, or the first trunk's failure in the order
  // Write takes them (TDeclsTrunk::Check), noted in Failure. Writes
  // nothing; sorts the trunks as Write does.
  TDeclsResult Check();

  // Orders the trunks by number, ties by directory name.
  void SortTrunks();

  std::string Path;         // the root directory, ending in a separator
  uint32_t Reserved = 0;    // first header word; always 0
  uint32_t FloatCount = 0;  // values in Floats; second header word
  // The most values a float file may hold: as many as the header's 32-bit
  // count can tell (a test lowers it; the text that passes it would be
  // larger than 8 GB). Kept by Clear.
  uint64_t MaxFloats = UINT32_MAX;
  std::unique_ptr<TFloatTable> Floats;  // none without float file
  // The bytes of the float file read at a time (a test makes it small to
  // cut lines across pieces). Kept by Clear.
  size_t FloatPiece = 1 << 18;
  std::unique_ptr<TList<TDeclsTrunk>> Trunks;  // none until assembled
  // What a successful Assemble took or passed over that the user may not
  // expect, in the order of the walk: the entry files whose names are not
  // ones unpack writes (each packed by its number all the same), and the
  // links and special files anywhere in the tree (never followed nor
  // read). Empty after a failed one.
  std::vector<TPackWarning> Warnings;
  // Where and why the last Assemble or Write failed; kept by Clear.
  TFailure Failure;
  // Told of every entry Assemble reads and every trunk Write writes, when
  // set.
  TProgress* Progress = nullptr;
  // Whether Assemble keeps, with each block, the paths of its entry files
  // (TDeclsTextFiles::EntryFiles). Kept by Clear.
  bool KeepsEntryFiles = false;
  // Told of every block Assemble gathers, on the thread that gathered it,
  // when set (TBlockSink). A tree whose chunks it let go of is for
  // comparing only: Write and Check refuse those blocks. Kept by Clear.
  TBlockSink* Sink = nullptr;

 private:
  TDeclsResult ReadFloatFile(TDirHandle& root);
  // Reads the float file name of root whole, in pieces of FloatPiece bytes,
  // into a new *scanner; false, with the reason in *why, when it cannot be
  // opened or read whole.
  bool ReadFloatPieces(TDirHandle& root, const char* name,
                       std::unique_ptr<TFloatScanner>* scanner,
                       std::string* why);
  TDeclsResult WriteTo(TFileStream* stream);
};

// The order of two trunks: by Number, ties by Path; a missing trunk sorts
// after every trunk. Negative, zero or positive.
int CompareTrunks(const TDeclsTrunk* item1, const TDeclsTrunk* item2);

#endif  // DECLS_DECPACK_H_
