// TDeclsUnpacker: holds one packed decls file in memory and writes it out as
// a directory tree.
//
// A packed decls file is an 8-byte header (a reserved word that must be 0,
// then the float count N, both little-endian), N raw 32-bit floats, and a
// text section running to the end of the file: trunks, each a block count
// line and its blocks; a block is a name line, an id line, an entry count
// line and its entries; an entry is a number line, a length line L, L - 1
// content bytes and one separator byte.

#ifndef DECLS_DECUNPACK_H_
#define DECLS_DECUNPACK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Common.h"

class TDirHandle;

// The name of an entry file: the entry number (six digits at least, a
// minus sign among them), "_", marks when earlier entries of the block
// carried the same number (repeats of them), then the content length
// (eight digits at least) and ".txt". No repeats: "000007_00000003.txt".
// One to nine: as many '!' ("000007_!!00000003.txt"). From ten on: ten '!'
// and a ten-digit number counting down from 9999999999, then "_"
// ("000007_!!!!!!!!!!9999999999_00000003.txt"); past 10,000,000,009
// repeats eleven '!' and nineteen digits. The names of one number sort
// (CompareNames) in the reverse of the order their entries came in.
std::string EntryFileName(int32_t number, uint64_t repeats, int64_t length);

// Counts, within one block of a text section, how often each entry number
// came before (the repeats of EntryFileName), so that a repeated number
// gets a file of its own instead of replacing the earlier one. Entries in
// descending order with equal numbers side by side, as the packer writes
// them, or in ascending order, are counted with no memory at all. A block
// in any other order is counted window by window: the numbers of the
// entries ahead are gathered into a table, as many as its room holds,
// their earlier entries are counted by reading the block again from its
// first entry, and then the window is counted on. The room grows with the
// text left from the block on (a sixteenth of it, and 4 MiB more), so that
// a block of any size takes a few dozen windows at most: the time stays in
// proportion to the block, the memory to a small part of the file.
class TRepeatCounter {
 public:
  // room: the bytes the table may take, for a fixed room; 0 for the one
  // that grows with the text.
  explicit TRepeatCounter(size_t room = 0);
  ~TRepeatCounter();
  TRepeatCounter(const TRepeatCounter&) = delete;
  TRepeatCounter& operator=(const TRepeatCounter&) = delete;

  // A new block of a text section that ends at end, whose first entry is
  // at first; entries is its count line (negative: as many as the text
  // holds).
  void Reset(const char* first, const char* end, int32_t entries);
  // How many entries of this block carried number before the one at at,
  // the next entry, which the caller has just read. Throws std::bad_alloc
  // when the table cannot be had.
  uint64_t Count(int32_t number, const char* at);

 private:
  class TCounts;
  void Gather(const char* at);

  const size_t fixedRoom_;
  const char* first_ = nullptr;
  const char* end_ = nullptr;
  int32_t entries_ = 0;
  uint64_t seen_ = 0;  // entries counted in this block, this one included
  bool ordered_ = true;
  int rising_ = 0;  // 1 ascending, -1 descending, 0 not known yet
  int32_t last_ = 0;
  uint64_t run_ = 0;
  uint64_t windowLeft_ = 0;
  size_t room_ = 0;  // slots the table may grow to
  std::unique_ptr<TCounts> table_;
};

class TDeclsUnpacker {
 public:
  TDeclsUnpacker();
  ~TDeclsUnpacker();
  TDeclsUnpacker(const TDeclsUnpacker&) = delete;
  TDeclsUnpacker& operator=(const TDeclsUnpacker&) = delete;

  // Releases what is loaded and returns to the empty state.
  void Clear();

  // Reads the packed decls file fileName whole: header, float table and
  // text section, with three reads. On failure the object is empty and the
  // result is drEmptyName, drFileNotFound, drOpenFailed, drReadFailed (the
  // file is shorter than its header or float table), drBadHeader (the
  // reserved word is not 0) or drOutOfMemory.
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

  // The loaded file; the engine's state, read directly by its users.
  std::string FileName;     // as given to Load; empty when nothing loaded
  uint32_t Reserved = 0;    // first header word; 0 whenever loaded
  uint32_t FloatCount = 0;  // second header word
  std::unique_ptr<float[]> Floats;  // FloatCount values, or none
  std::unique_ptr<char[]> Text;     // the text section, no terminator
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
  // Walks the text section and makes its blocks in root, or nothing at all
  // without root; fresh tells that root held nothing before this run, so
  // that the blocks may be made on worker threads.
  TDeclsResult WalkText(TDirHandle* root, bool fresh);
};

#endif  // DECLS_DECUNPACK_H_
