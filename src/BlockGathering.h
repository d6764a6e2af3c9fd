// The reader of one block directory being packed: it walks the block's
// tree, reads each directory's entry files while it is open, and gives
// back the block's name, id and chunk, the warnings of its walk and the
// failure that counts. The names are sorted by the rules of BlockNames.h,
// the chunk is written by ChunkText.h.

#ifndef DECLS_BLOCKGATHERING_H_
#define DECLS_BLOCKGATHERING_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common.h"
#include "platform/ByteBuffer.h"
#include "platform/FileSystem.h"

// A file of the tree that pack takes or passes over where the user may not
// expect it: Path is below the tree, as a failure's path is; Reason says
// what became of it ("skipped: a symbolic link").
struct TPackWarning {
  std::string Path;
  std::string Reason;
};

// The reason pack gives for a link or a special file (a pipe, a device, a
// socket; on Windows a file with the system attribute) of the tree, which
// it never follows nor reads.
const char* SkippedBecause(const TDirEntry& entry);

// What gathering one block directory finds.
struct TGathered {
  // Asked by the caller: whether EntryFiles is to be kept.
  bool KeepEntryFiles = false;
  std::string Name;  // the block name, '/' between its parts
  int32_t Id = -1;   // the block identifier; -1 while no name carries one
  // The chunk text: name, id, entry count, then the entries in descending
  // number order. Empty when the block holds no entry files, or failed.
  std::string Chunk;
  // In the order of the walk: the entry files taken whose names are not
  // ones unpack writes, and the links and special files passed over.
  std::vector<TPackWarning> Warnings;
  // When KeepEntryFiles is set: the paths below the block directory of the
  // entry files, in the order of the chunk, each ended by a NUL.
  std::string EntryFiles;
  TFailure Failure;  // where and why, when the gathering failed
  // A listing, an entering or a read failed for want of descriptors: the
  // block may succeed gathered alone.
  bool Starved = false;
};

// Gathering one block directory, on the thread that calls Gather. The
// directories are listed one after the other; the entry files of each are
// read while it stays open, into a buffer of its own, and the chunk is
// built once the walk has ended.
//
// Failures count in the order a walk that lists everything first and then
// reads the entries from the last to the first would meet them: a
// directory that cannot be listed or entered, then a block name that the
// packed file cannot carry, then the first file without an entry number,
// then, of the files that cannot be read, the one that comes last in the
// chunk order.
class TBlockGathering {
 public:
  // path is the block directory as failures and warnings name it (below
  // the tree when the packer gathers it), ending in a separator; it must
  // outlive the gathering. progress, when given, is told of every entry
  // read. found takes what the gathering finds.
  TBlockGathering(const std::string& path, TProgress* progress,
                  TGathered* found)
      : path_(path), progress_(progress), found_(found) {}
  TBlockGathering(const TBlockGathering&) = delete;
  TBlockGathering& operator=(const TBlockGathering&) = delete;

  // Gathers the open block directory dir, once: the name and id its own
  // name carries unless a path below it does, every entry file read (CR
  // bytes dropped, contents cut at a NUL) and the chunk built. Nothing is
  // read through a link. drOk, also for a block without entry files (no
  // chunk); drBadName, drBadFileNumber, drReadFailed or drOutOfMemory,
  // noted in found's Failure. parent, when given, is the open directory
  // that holds dir: the walk may then close dir while it is deep below it,
  // and open it again from below, as it does the directories below it (so
  // that a walk under a low limit of open files holds one directory fewer).
  TDeclsResult Gather(std::shared_ptr<TDirHandle> dir, TDirHandle* parent);

 private:
  struct TFile {
    int32_t Number;
    size_t Prefix;  // index of the directory's path in dirs_
    std::string Name;
    // The length its name holds, where it is a name unpack writes.
    size_t Expected = TFileSystem::kUnknownLength;
    size_t At = 0;      // where the contents begin in the group's buffer
    size_t Length = 0;  // bytes of contents
    bool Failed = false;
    bool OutOfMemory = false;
    std::string Why;  // why it could not be read
  };
  // The entry files of one directory, read together.
  struct TGroup {
    std::vector<TFile> Files;
    TByteBuffer Contents;
  };
  struct TPlaced {
    const TFile* File;
    const char* Contents;
  };

  // Lists the open directory dir, whose path below the block directory is
  // Prefix(prefix), takes in what it holds, then enters its
  // subdirectories in name order, as Gather says. drReadFailed when a
  // directory cannot be listed or entered; the walk ends there.
  TDeclsResult Walk(std::shared_ptr<TDirHandle> dir, size_t prefix,
                    TDirHandle* parent, const std::string& name);
  // Lists the open directory dir and takes in what it holds, as Walk says;
  // subdirs gets the names of the subdirectories to enter, in name order.
  TDeclsResult Visit(const std::shared_ptr<TDirHandle>& dir, size_t prefix,
                     std::vector<std::string>* subdirs);
  // Notes in the Warnings that name in the directory dirs_[prefix] was
  // taken against unpack's names or passed over, for reason.
  void Warn(size_t prefix, const std::string& name, const std::string& reason);
  // Reads the files of group from the open directory dir into the group's
  // buffer.
  void Read(TGroup* group, TDirHandle& dir);
  void AdvanceProgress(int64_t items, int64_t bytes);
  // What the walk found, its failure noted: the walk's own result,
  // drBadName or drBadFileNumber.
  TDeclsResult Verdict(TDeclsResult walked);
  // Ends the gathering with the walk's verdict: then what the reads found
  // counts, and the chunk is built.
  TDeclsResult Complete(TDeclsResult verdict);
  // Every file, ascending by number, then by the path below the block.
  std::vector<TPlaced> Order() const;
  std::string Chunk(const std::vector<TPlaced>& order) const;
  // The path below the block directory of dirs_[index], ending in a
  // separator; empty for the block directory itself.
  std::string Prefix(size_t index) const;
  std::string Relative(const TFile& file) const {
    return Prefix(file.Prefix) + file.Name;
  }

  const std::string& path_;
  TProgress* const progress_;
  TGathered* const found_;
  // Every directory entered: the one it is in and its own name, so that
  // the paths of a deep block take room in proportion to its depth, not to
  // its square.
  struct TDirName {
    size_t Parent;
    std::string Name;
  };
  std::vector<TDirName> dirs_;
  // The last entry of the walk whose name carries the block's id: the
  // block's name comes from its path once the walk ends.
  struct TIdentity {
    size_t Dir;
    std::string Name;
    bool FromSuffix;
  };
  std::unique_ptr<TIdentity> identity_;
  std::vector<std::unique_ptr<TGroup>> groups_;
  // Set once a file without an entry number is met: no read can change
  // the result, and none is done after it.
  bool badNumber_ = false;
  std::string badFile_;   // the first file without an entry number
  std::string failedAt_;  // the directory that could not be listed or entered
  std::string failedWhy_;
};

#endif  // DECLS_BLOCKGATHERING_H_
