// TDeclsUnpacker: holds one packed decls file in memory and writes it out as
// a directory tree.
//
// A packed decls file is an 8-byte header (a reserved word that must be 0,
// then the float count N, both little-endian), N raw 32-bit floats, and a
// text section running to the end of the file, whose grammar and names in
// the tree are PackedText.h's.

#ifndef DECLS_DECUNPACK_H_
#define DECLS_DECUNPACK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Common.h"
#include "PackedText.h"
#include "platform/LargeBuffer.h"

class TDirHandle;

class TDeclsUnpacker {
 public:
  TDeclsUnpacker();
  ~TDeclsUnpacker();
  TDeclsUnpacker(const TDeclsUnpacker&) = delete;
  TDeclsUnpacker& operator=(const TDeclsUnpacker&) = delete;

  // Releases what is loaded and returns to the empty state.
  void Clear();

  // Reads the packed decls file fileName whole: header, float table and
  // text section, the larger of them in parts read at once. On failure the
  // object is empty and the result is drEmptyName, drFileNotFound,
  // drOpenFailed, drReadFailed (the file is shorter than its header or float
  // table), drBadHeader (the reserved word is not 0) or drOutOfMemory.
  TDeclsResult Load(const std::string& fileName);

  // Writes what Load read into the directory dir, made when missing:
  // "_floats.txt" with one float per line (only when there are floats),
  // then for every trunk NN (from 00) and every block [BBB] (from 001 in
  // each trunk) the block directory NN/[BBB]name_(id), the name's '/'
  // making nested directories, holding one file NNNNNN_LLLLLLLL.txt per
  // entry with its contents byte for byte. Stops at the first failure:
  // drNoData (nothing loaded), drCreateDirFailed (a directory cannot be
  // made, or a block name would leave dir through a ".." part),
  // drBadTextSection (a count, number or length line does not convert, or
  // a line or the contents the counts call for are missing), drBadLength (a
  // length line below 1), drCreateFailed and drWriteFailed (a file cannot
  // be created or written), drOutOfMemory. What was written before the
  // failure stays.
  TDeclsResult Unpack(const std::string& dir);
  // Unpack into the open directory root, the directory of the run: what
  // is written goes into it wherever it is moved meanwhile, and a name
  // that comes to stand for another directory is not followed.
  TDeclsResult Unpack(TDirHandle& root);

  // Walks what Load read as Unpack would, making nothing: the result Unpack
  // would give but for the file system's own failures (drNoData,
  // drCreateDirFailed for a name Unpack refuses, drBadTextSection,
  // drBadLength, drOutOfMemory). So that a packed file can be found sound
  // before anything on disk is given up for it.
  TDeclsResult Check();
  // The same walk told to check, unpack's name checks with more of its
  // own (the listing of the files Unpack would write, the counts of a
  // test); it may end the walk only through its Found.
  TDeclsResult Check(TBlockNameCheck& check);

  // The loaded file; the engine's state, read directly by its users.
  std::string FileName;     // as given to Load; empty when nothing loaded
  uint32_t Reserved = 0;    // first header word; 0 whenever loaded
  uint32_t FloatCount = 0;  // second header word
  std::unique_ptr<float[]> Floats;  // FloatCount values, or none
  TLargeBuffer Text;                // the text section, no terminator
  int64_t TextLength = 0;           // bytes in Text; 0 when none
  // Where and why the last Load or Unpack failed; kept by Clear.
  TFailure Failure;
  // Told of every entry Unpack writes, when set.
  TProgress* Progress = nullptr;
  // Asked before each block is made, when set: true ends Unpack there with
  // drWriteFailed ("interrupted"), what it made of later blocks taken back
  // as after any failure.
  std::function<bool()> Stopped;

 private:
  TDeclsResult WriteFloatFile(TDirHandle& root, std::string* why);
  // Makes the blocks of the text section in root; fresh tells that root
  // held nothing before this run, so that the blocks may be made on worker
  // threads.
  TDeclsResult WriteTree(TDirHandle& root, bool fresh);
};

#endif  // DECLS_DECUNPACK_H_
