// The trunks and blocks of an unpacked tree while it is packed.
//
// A trunk directory NN holds block directories [BBB]...; a block directory
// holds the block's entry files, below the directories its name makes, and
// carries the block's name and id in the directory that ends in
// "_(" id ")". TDeclsTextFiles gathers one block into its chunk text;
// TDeclsTrunk gathers the blocks of one trunk.

#ifndef DECLS_DECLSINFO_H_
#define DECLS_DECLSINFO_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BlockGathering.h"
#include "Common.h"
#include "platform/Strings.h"

class TDeclsTextFiles;
class TDirHandle;
class TFileStream;
class TOrderedJob;
class TOrderedWork;

// Told of each block of a tree as soon as it is gathered, on the thread
// that gathered it (a worker's, beside other blocks): a reader that only
// compares the tree may take what it needs of the chunk and let the rest
// go, so that the chunks of the whole tree are never held at once. A
// block it let go of can no longer be written. Throws nothing.
class TBlockSink {
 public:
  virtual ~TBlockSink() = default;
  virtual void Gathered(TDeclsTextFiles& block) = 0;
};

class TDeclsTextFiles {
 public:
  TDeclsTextFiles();
  ~TDeclsTextFiles();
  TDeclsTextFiles(const TDeclsTextFiles&) = delete;
  TDeclsTextFiles& operator=(const TDeclsTextFiles&) = delete;

  // Back to the empty state: no path, empty name, id -1, no chunk, no
  // warnings.
  void Clear();

  // Accepts the block directory dir when characters two to four of its own
  // name are a non-negative number ([001]... is block 1), then gathers it
  // with Collect. drEmptyName, drDirNotFound (dir is not a directory, or is
  // a link), drBadDirNumber, or Collect's result. A failed Load is not
  // cleared: the owner destroys the object.
  TDeclsResult Load(const std::string& dir);
  // The same for dir, whose final component is opened relative to the open
  // directory parent.
  TDeclsResult Load(TDirHandle& parent, const std::string& dir);
  // The part of Load that is done where the walk is: dir is refused or
  // opened relative to parent into *handle, and Path is set. drEmptyName,
  // drDirNotFound or drBadDirNumber, noted in Failure.
  TDeclsResult Enter(TDirHandle& parent, const std::string& dir,
                     std::unique_ptr<TDirHandle>* handle);
  // The rest of Load, on the thread that calls it: gathers the open block
  // directory dir (Path) as Collect does, with TBlockGathering. Every
  // failure of it, and whether it may succeed alone (beside tells that
  // other blocks were gathered on other threads meanwhile), is written into
  // outcome; the result is outcome's Status. parent, when given, is the
  // open directory that holds dir: the walk may then close dir deep below
  // it and open it again, as it does the directories below it.
  TDeclsResult Gather(std::shared_ptr<TDirHandle> dir, TOrderedJob* outcome,
                      bool beside, TDirHandle* parent = nullptr);

  // Lists everything below the open block directory dir (Path), finds the
  // block's name and id, reads every entry file (CR bytes dropped, contents
  // cut at a NUL) and builds the chunk: name, id, entry count, then the
  // entries in descending number order. Nothing is read through a link;
  // links, special files and entry files whose names are not ones unpack
  // writes are noted in Warnings. A directory without entry files leaves no
  // chunk and is drOk. drNoData (no Path), drBadName (the name holds LF or
  // CR, or a ".." part between '/' or '\\' that unpack would refuse),
  // drBadFileNumber (a file whose name does not begin with a number before
  // its first "_"), drReadFailed (a file or directory cannot be read, or an
  // entry file is no longer a regular file), the listing's result, or
  // drOutOfMemory.
  TDeclsResult Collect(TDirHandle& dir);

  // Writes the chunk followed by one LF. drNullArgument without stream,
  // drNoData without a chunk of 12 bytes or more, drWriteFailed. The chunk
  // is held by the stream (TFileStream::WriteHeld): it stays unchanged
  // until the stream is committed or goes.
  TDeclsResult Write(TFileStream* stream) const;
  // Whether Write takes the chunk: 12 bytes or more.
  bool Writable() const { return Chunk.size() >= 12; }

  int64_t ChunkSize() const { return static_cast<int64_t>(Chunk.size()); }

  std::string Path;   // the block directory, ending in a separator
  std::string Name;   // the block name, '/' between its parts
  int32_t Id = -1;    // the block identifier
  std::string Chunk;  // the chunk text; empty when there is none
  // In the order of the walk: the entry files packed whose names are not
  // ones unpack writes, and the links and special files of the block's
  // tree, which are never read. Written by the thread that walks the
  // block.
  std::vector<TPackWarning> Warnings;
  // Why Load failed; its paths are as dir was given (below the tree when
  // the packer loads it). The caller's thread alone.
  TFailure Failure;
  // Told of every entry read, when set; on a worker thread while the block
  // is gathered there.
  TProgress* Progress = nullptr;
  // When set, EntryFiles gets the paths below the block directory of the
  // entry files, in the order of the chunk, each ended by a NUL, so that a
  // comparison can name the file each entry came from.
  bool KeepsEntryFiles = false;
  std::string EntryFiles;
  // Told of the block once it is gathered, when set.
  TBlockSink* Sink = nullptr;
};

class TDeclsTrunk {
 public:
  TDeclsTrunk();
  ~TDeclsTrunk();
  TDeclsTrunk(const TDeclsTrunk&) = delete;
  TDeclsTrunk& operator=(const TDeclsTrunk&) = delete;

  // Back to the empty state: number -1, no path, no block list, no
  // warnings.
  void Clear();

  // Accepts the trunk directory dir when its whole name is a non-negative
  // number, then gathers its blocks with Collect. drEmptyName,
  // drDirNotFound (dir is not a directory, or is a link), drBadDirNumber,
  // or Collect's result.
  TDeclsResult Load(const std::string& dir);
  // The same for dir, whose final component is opened relative to the open
  // directory parent.
  TDeclsResult Load(TDirHandle& parent, const std::string& dir);
  // The same, each block gathered as a job of work (at once when there is
  // none, or when it runs alone): then the result tells what the walk of
  // the trunk found, or the first failure of the jobs settled meanwhile,
  // and the rest is known once work is settled. parent must stay open
  // until then: a block that starved beside the others opens its trunk
  // from it again, alone.
  TDeclsResult Load(TDirHandle& parent, const std::string& dir,
                    TOrderedWork* work);

  // Loads one TDeclsTextFiles for every subdirectory of the open trunk
  // directory dir (Path) whose name carries a number between its first byte
  // and its first "]" (others are passed over), in ascending order of that
  // number, ties by name. Stops at the first block that does not load, with
  // its result; drNoData without Path.
  TDeclsResult Collect(TDirHandle& dir);

  // Writes the block count line and every block. A trunk without blocks
  // writes nothing. drNullArgument without stream, drNoData without a block
  // list, drWriteFailed, or the first block's failure; failure, when given,
  // says which block failed.
  TDeclsResult Write(TFileStream* stream, TFailure* failure = nullptr) const;
  // The failure Write would meet in what is loaded, whatever the stream:
  // drNoData without a block list, or a block whose chunk is too short to
  // write (none at all when its directory held no entry file), noted in
  // failure as Write notes it. drOk where Write would write every block.
  TDeclsResult Check(TFailure* failure) const;

  int32_t Number = -1;  // the trunk number, from the directory name
  std::string Path;     // the trunk directory, ending in a separator
  std::unique_ptr<TList<TDeclsTextFiles>> Blocks;  // none until loaded
  // The links and special files of the trunk directory itself, in name
  // order; its blocks keep their own.
  std::vector<TPackWarning> Warnings;
  // Why Load failed; its paths are as dir was given (below the tree when
  // the packer loads it). The caller's thread alone.
  TFailure Failure;
  // Handed to its blocks; with workers it is told from their threads, so
  // it must then take calls from several threads.
  TProgress* Progress = nullptr;
  bool KeepsEntryFiles = false;  // handed to its blocks
  TBlockSink* Sink = nullptr;    // handed to its blocks

 private:
  TDeclsResult Collect(TDirHandle& dir, TOrderedWork* work, TDirHandle* parent);
};

#endif  // DECLS_DECLSINFO_H_
