// Nothing outside the tree: removal, unpack and pack work from directories
// they hold open, so another process that swaps a directory or a file for a
// link (or for something else) while a run goes on cannot lead them out.
// On the fake the swap happens between two given calls; on the real system
// a second process swaps in a loop while the run goes on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common.h"
#include "Declsinfo.h"
#include "Decpack.h"
#include "Decunpack.h"
#include "FakeFileSystem.h"
#include "TestUtil.h"
#include "platform/ByteBuffer.h"
#include "platform/FileStream.h"
#include "platform/FileSystem.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"
#include "platform/RealFileSystem.h"
#include "platform/Workers.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

namespace {

// Runs swap once, just before the first call of op on key.
void SwapBefore(TFakeFileSystem& fs, const std::string& op,
                const std::string& key, std::function<void()> swap,
                int skip = 0) {
  auto remaining = std::make_shared<int>(skip);
  auto done = std::make_shared<bool>(false);
  fs.BeforeCall = [=](const std::string& called, const std::string& at) {
    if (*done || called != op || at != key)
      return;
    if ((*remaining)-- > 0)
      return;
    *done = true;
    swap();
  };
}

bool WasOpened(const TFakeFileSystem& fs, const std::string& prefix) {
  for (const std::string& path : fs.OpenedForRead)
    if (path.compare(0, prefix.size(), prefix) == 0)
      return true;
  return false;
}

// ---------------------------------------------------------------------------
// Removing the old tree

class RemovalRace : public ::testing::Test {
 protected:
  RemovalRace() {
    fs_.AddFile("/r/a/f1", "1");
    fs_.AddFile("/r/a/b/f2", "2");
    fs_.AddFile("/r/z", "z");
    fs_.AddFile("/outside/keep1", "k1");
    fs_.AddFile("/outside/sub/keep2", "k2");
  }
  TFakeFileSystem fs_;
  TInstallFileSystem install_{&fs_};
  const std::vector<std::string> outside_ = {
      "/outside", "/outside/keep1", "/outside/sub", "/outside/sub/keep2"};
};

TEST_F(RemovalRace, DirectorySwappedForALinkIsNotEntered) {
  // Examined as a directory, then a link to /outside before it is entered.
  SwapBefore(fs_, "OpenDirAt", "/r/a",
             [&] { fs_.ReplaceWithLink("/r/a", "/outside", "/moved/a"); });
  EXPECT_TRUE(RemoveTree("/r"));
  EXPECT_EQ(outside_, fs_.PathsUnder("/outside"));
  EXPECT_EQ("k1", fs_.Contents("/outside/keep1"));
  // What was moved away is no longer ours to remove.
  EXPECT_TRUE(fs_.HasFile("/moved/a/b/f2"));
  EXPECT_FALSE(fs_.Exists("/r"));
}

TEST_F(RemovalRace, AnotherDirectoryMovedIntoPlaceIsNotEntered) {
  // Examined as /r/a, then /outside is moved into its place: the directory
  // that is opened is not the one that was examined.
  SwapBefore(fs_, "OpenDirAt", "/r/a", [&] {
    fs_.Move("/r/a", "/moved/a");
    fs_.Move("/outside", "/r/a");
  });
  EXPECT_FALSE(RemoveTree("/r"));
  EXPECT_EQ("k1", fs_.Contents("/r/a/keep1"));
  EXPECT_EQ("k2", fs_.Contents("/r/a/sub/keep2"));
}

TEST_F(RemovalRace, TargetSwappedAfterItWasOpenedIsRemovedWhereItWent) {
  // The tree is swapped for a link while its entries are removed: the rest
  // of the removal stays in the directory it opened.
  SwapBefore(fs_, "RemoveFileAt", "/r/a/f1",
             [&] { fs_.ReplaceWithLink("/r", "/outside", "/moved/r"); });
  RemoveTree("/r");
  EXPECT_EQ(outside_, fs_.PathsUnder("/outside"));
  EXPECT_FALSE(fs_.Exists("/moved/r/a/b/f2"));
}

// ---------------------------------------------------------------------------
// Unpacking

class UnpackRace : public ::testing::Test {
 protected:
  UnpackRace() {
    fs_.AddDir("/outside");
    fs_.AddFile("/in.decls",
                PackedFile({2.0f}, TextSection({{{"w/p", "12", {{7, "abc"}}},
                                                 {"solo", "4", {{2, "x"}}}}})));
    EXPECT_RESULT(drOk, unpacker_.Load("/in.decls"));
  }
  TFakeFileSystem fs_;
  TInstallFileSystem install_{&fs_};
  TDeclsUnpacker unpacker_;
};

TEST_F(UnpackRace, TargetSwappedForALinkAfterItWasOpened) {
  SwapBefore(fs_, "MakeDirAt", "/out/00",
             [&] { fs_.ReplaceWithLink("/out", "/outside", "/moved/out"); });
  EXPECT_RESULT(drOk, unpacker_.Unpack(NativePath("/out")));
  EXPECT_EQ(std::vector<std::string>{"/outside"}, fs_.PathsUnder("/outside"));
  // Everything went on in the directory it had opened.
  EXPECT_EQ("abc",
            fs_.Contents("/moved/out/00/[001]w/p_(12)/000007_00000003.txt"));
  EXPECT_EQ("x",
            fs_.Contents("/moved/out/00/[002]solo_(4)/000002_00000001.txt"));
  EXPECT_TRUE(fs_.HasFile("/moved/out/_floats.txt"));
}

TEST_F(UnpackRace, DirectorySwappedForALinkOnTheWayDown) {
  struct TRow {
    const char* What;
    const char* Op;
    const char* Key;
  } const rows[] = {
      {"the trunk directory, just made", "OpenDirAt", "/out/00"},
      {"the first part of a block name, just made", "OpenDirAt",
       "/out/00/[001]w"},
      {"the last part of a block name, just made", "OpenDirAt",
       "/out/00/[001]w/p_(12)"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.What);
    TFakeFileSystem fs;
    TInstallFileSystem install(&fs);
    fs.AddDir("/outside");
    fs.AddFile("/in.decls", fs_.Contents("/in.decls"));
    TDeclsUnpacker unpacker;
    ASSERT_RESULT(drOk, unpacker.Load("/in.decls"));
    std::string key = row.Key;
    SwapBefore(fs, row.Op, key,
               [&fs, key] { fs.ReplaceWithLink(key, "/outside", "/moved"); });
    EXPECT_RESULT(drCreateDirFailed, unpacker.Unpack(NativePath("/out")));
    EXPECT_EQ(std::vector<std::string>{"/outside"}, fs.PathsUnder("/outside"));
  }
}

TEST_F(UnpackRace, EntryFileNameTakenByALinkIsNotWrittenThrough) {
  fs_.AddFile("/outside/target", "old");
  SwapBefore(fs_, "OpenWriteAt", "/out/00/[001]w/p_(12)/000007_00000003.txt",
             [&] {
               fs_.AddLink("/out/00/[001]w/p_(12)/000007_00000003.txt",
                           "/outside/target");
             });
  EXPECT_RESULT(drCreateFailed, unpacker_.Unpack(NativePath("/out")));
  EXPECT_EQ("old", fs_.Contents("/outside/target"));
}

// Deep names cost work in proportion to their depth, and only the
// directories on the way stay open.
TEST(UnpackDepth, EachLevelIsOneStepFromTheLast) {
  for (int depth : {10, 300}) {
    SCOPED_TRACE(depth);
    TFakeFileSystem fs;
    TInstallFileSystem install(&fs);
    std::string name = "a";
    for (int i = 1; i < depth; ++i)
      name += "/a";
    fs.AddFile("/in.decls",
               PackedFile({}, TextSection({{{name, "1", {{1, "x"}}}}})));
    TDeclsUnpacker unpacker;
    ASSERT_RESULT(drOk, unpacker.Load("/in.decls"));
    int calls = 0;
    fs.BeforeCall = [&](const std::string&, const std::string&) { ++calls; };
    ASSERT_RESULT(drOk, unpacker.Unpack(NativePath("/out")));
    // The target, 00, [001]a and depth - 1 more levels.
    EXPECT_EQ(static_cast<size_t>(depth) + 2, fs.MadeDirs.size());
    EXPECT_LE(calls, 2 * depth + 12);
    EXPECT_LE(fs.MostOpenDirs, 4);
  }
}

// ---------------------------------------------------------------------------
// Packing

class PackRace : public ::testing::Test {
 protected:
  PackRace() {
    fs_.AddFile("/t/_floats.txt", "1.000000\r\n");
    fs_.AddFile("/t/00/[001]w/p_(12)/000007_00000003.txt", "abc");
    fs_.AddFile("/t/00/[001]w/p_(12)/000003_00000001.txt", "d");
    fs_.AddFile("/secret/file", "SECRET");
    fs_.AddFile("/secret/dir/000009_00000006.txt", "SECRET");
  }
  TFakeFileSystem fs_;
  TInstallFileSystem install_{&fs_};
  TDeclsPacker packer_;
};

TEST_F(PackRace, NothingIsReadThroughALinkOrFromAPipe) {
  const std::string entry = "/t/00/[001]w/p_(12)/000007_00000003.txt";
  struct TRow {
    const char* What;
    std::string Op;
    std::string Key;
    int Skip;
    std::function<void(TFakeFileSystem&)> Swap;
    TDeclsResult Expected;
  } const rows[] = {
      {"an entry file swapped for a link after the listing", "OpenReadAt",
       entry, 0,
       [&](TFakeFileSystem& fs) { fs.ReplaceWithLink(entry, "/secret/file"); },
       drReadFailed},
      {"an entry file swapped for a pipe after the listing", "OpenReadAt",
       entry, 0,
       [&](TFakeFileSystem& fs) {
         fs.Move(entry, "/moved");
         fs.AddSpecial(entry);
       },
       drReadFailed},
      {"the block's inner directory swapped for a link after the listing",
       "OpenDirAt", "/t/00/[001]w/p_(12)", 0,
       [](TFakeFileSystem& fs) {
         fs.ReplaceWithLink("/t/00/[001]w/p_(12)", "/secret/dir", "/moved");
       },
       drReadFailed},
      {"the float file is a link", "", "", 0,
       [](TFakeFileSystem& fs) {
         fs.ReplaceWithLink("/t/_floats.txt", "/secret/file");
       },
       drReadFailed},
      {"the float file is a pipe", "", "", 0,
       [](TFakeFileSystem& fs) {
         fs.Move("/t/_floats.txt", "/moved");
         fs.AddSpecial("/t/_floats.txt");
       },
       drReadFailed},
      {"the tree named is a link", "", "", 0,
       [](TFakeFileSystem& fs) { fs.ReplaceWithLink("/t", "/secret/dir"); },
       drDirNotFound},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.What);
    TFakeFileSystem fs;
    TInstallFileSystem install(&fs);
    for (const std::string& path : fs_.AllPaths())
      if (fs_.HasFile(path))
        fs.AddFile(path, fs_.Contents(path));
    if (row.Op.empty())
      row.Swap(fs);
    else
      SwapBefore(
          fs, row.Op, row.Key, [&] { row.Swap(fs); }, row.Skip);
    TDeclsPacker packer;
    EXPECT_RESULT(row.Expected, packer.Assemble(NativePath("/t")));
    EXPECT_FALSE(WasOpened(fs, "/secret"));
  }
}

// The tree as it stands is packed when nothing swaps it; the control case
// for the table above.
TEST_F(PackRace, UntouchedTreePacks) {
  ASSERT_RESULT(drOk, packer_.Assemble(NativePath("/t")));
  ASSERT_EQ(1, packer_.Trunks->Count());
  EXPECT_EQ(Visible("w/p\n12\n2\n7\n4\nabc\n3\n2\nd"),
            Visible((*(*packer_.Trunks)[0]->Blocks)[0]->Chunk));
}

// A name read from the system is used byte for byte: a quote in a
// directory name neither breaks the block nor makes it alias a twin
// without quotes.
TEST_F(PackRace, QuotesInDirectoryNamesAreKept) {
  TFakeFileSystem fs;
  TInstallFileSystem install(&fs);
  fs.AddFile("/t/00/[001]say \"hi\"_(5)/000001_00000001.txt", "q");
  fs.AddFile("/t/00/[001]say hi_(5)/sub_(9)/000002_00000001.txt", "t");
  TDeclsPacker packer;
  ASSERT_RESULT(drOk, packer.Assemble(NativePath("/t")));
  ASSERT_EQ(1, packer.Trunks->Count());
  const TDeclsTrunk& trunk = *(*packer.Trunks)[0];
  ASSERT_EQ(2, trunk.Blocks->Count());
  EXPECT_EQ(Visible("say \"hi\"\n5\n1\n1\n2\nq"),
            Visible((*trunk.Blocks)[0]->Chunk));
  EXPECT_EQ(Visible("say hi_(5)/sub\n9\n1\n2\n2\nt"),
            Visible((*trunk.Blocks)[1]->Chunk));
}

// Only the directories on the way down stay open while a deep tree is read
// by one thread. (Blocks read side by side hold one way down each; what
// that costs at the limit of open files is in the threads' tests.)
TEST(PackDepth, OpenDirectoriesFollowTheDepth) {
  TFakeFileSystem fs;
  TInstallFileSystem install(&fs);
  TWorkerThreads one(0);
  std::string dir = "/t/00/[001]a";
  for (int i = 0; i < 50; ++i)
    dir += "/a";
  fs.AddFile(dir + "_(3)/000001_00000001.txt", "x");
  for (int b = 2; b <= 40; ++b)
    fs.AddFile("/t/00/[" + std::to_string(1000 + b).substr(1) +
                   "]b_(1)/000001_00000001.txt",
               "y");
  TDeclsPacker packer;
  ASSERT_RESULT(drOk, packer.Assemble(NativePath("/t")));
  EXPECT_EQ(0, fs.OpenDirs);
  EXPECT_LE(fs.MostOpenDirs, 51 + 4);
}

// ---------------------------------------------------------------------------
// Whole-file reads with a limit

// A file that holds more than the limit a read is given is refused without
// being read on, on the real system (which reads to the end and asks for
// the size once a first read fills its room) as on the fake (which reads
// the size the file had when it was opened); the buffer is then as it was.
TEST(FileLimits, AppendFileAtRefusesAFileBeyondItsLimit) {
  using R = TAppendResult;
  struct TRow {
    size_t Size;
    size_t Limit;
    TAppendResult Result;
  } const rows[] = {
      {0, 0, R::kAppended},
      {1, 0, R::kTooLarge},
      {10, 10, R::kAppended},
      {11, 10, R::kTooLarge},
      {65536, 65535, R::kTooLarge},
      {65536, 65536, R::kAppended},
      {200000, 199999, R::kTooLarge},
      {200000, 200000, R::kAppended},
      {200000, SIZE_MAX, R::kAppended},
  };
  for (bool real : {false, true}) {
    TFakeFileSystem fake;
    TTempDir tmp;
    TFileSystem* fs = real ? RealFileSystem() : &fake;
    for (const TRow& row : rows) {
      SCOPED_TRACE(std::string(real ? "real " : "fake ") +
                   std::to_string(row.Size) + " bytes, limit " +
                   std::to_string(row.Limit));
      std::string bytes(row.Size, 'x');
      for (size_t i = 0; i < bytes.size(); i += 3)
        bytes[i] = static_cast<char>('a' + i % 26);
      if (real)
        WriteBytes(tmp / "f", bytes);
      else
        fake.AddFile("/d/f", bytes);
      std::unique_ptr<TDirHandle> dir =
          fs->OpenDir(real ? tmp.Path() : NativePath("/d"), false);
      ASSERT_TRUE(dir);
      TByteBuffer buffer;
      memcpy(buffer.Room(3), "old", 3);
      buffer.Grow(3);
      EXPECT_EQ(
          static_cast<int>(row.Result),
          static_cast<int>(fs->AppendFileAt(
              *dir, "f", row.Limit, TFileSystem::kUnknownLength, &buffer)));
      EXPECT_EQ(row.Result == R::kAppended ? "old" + bytes : "old",
                std::string(buffer.Data(), buffer.Size()));
    }
  }
}

// An entry file larger than the packed format can carry (the length line
// holds contents + 1 in 32 bits) is refused as soon as its size shows,
// not read whole first: on the fake, a sparse file of 2 GiB and more is
// refused without a byte read, beside a small one that is read.
TEST(FileLimits, AnEntryFileBeyondTwoGiBIsRefusedBeforeItIsRead) {
  // With a length in its name, after the one read of that length and one
  // byte more.
  for (const char* name : {"000002_x.txt", "000002_00000004.txt"}) {
    const int64_t read = name == std::string("000002_x.txt") ? 5 : 5 + 5;
    for (int64_t size :
         {int64_t{INT32_MAX}, (int64_t{1} << 31) + 1, int64_t{1} << 40}) {
      SCOPED_TRACE(std::string(name) + " of " + std::to_string(size));
      TFakeFileSystem fs;
      TInstallFileSystem install(&fs);
      fs.AddFile("/t/00/[001]a_(1)/000001_x.txt", "small");
      fs.AddSparseFile(std::string("/t/00/[001]a_(1)/") + name, size);
      TDeclsPacker packer;
      EXPECT_RESULT(drReadFailed, packer.Assemble(NativePath("/t")));
      EXPECT_EQ(NativePath(std::string("00/[001]a_(1)/") + name),
                packer.Failure.Path);
      EXPECT_EQ("larger than an entry can be (2 GiB)", packer.Failure.Reason);
      EXPECT_EQ(read, fs.BytesRead.load());
    }
  }
#ifndef _WIN32
  // The real system, where such a file takes no disk: refused with the
  // room of one first read taken.
  TTempDir tmp;
  const std::string path = tmp / "sparse";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_LE(0, fd);
  const bool made = ftruncate(fd, (int64_t{1} << 31) + 1) == 0;
  close(fd);
  if (!made)
    GTEST_SKIP() << "no sparse file of 2 GiB here";
  std::unique_ptr<TDirHandle> dir =
      RealFileSystem()->OpenDir(tmp.Path(), false);
  ASSERT_TRUE(dir);
  TByteBuffer buffer;
  EXPECT_EQ(static_cast<int>(TAppendResult::kTooLarge),
            static_cast<int>(RealFileSystem()->AppendFileAt(
                *dir, "sparse", INT32_MAX - 1, TFileSystem::kUnknownLength,
                &buffer)));
  EXPECT_EQ(0u, buffer.Size());
  EXPECT_LT(buffer.RoomLeft(), size_t{1} << 20);
#endif
}

// With the length a file is expected to have, it is read in one read one
// byte past it, and asked its size only when that read cannot be the whole
// of it: it fills the read (the file grew), it reads short of the length
// (an entry edited shorter, or no regular file at all), it reads empty.
// The same bytes as without a length on the fake, which counts the calls,
// and on the real system; beyond the limit is beyond it either way.
TEST(FileLimits, AppendFileAtReadsOnceAtTheLengthExpected) {
  constexpr size_t kNone = TFileSystem::kUnknownLength;
  const std::string grown(200000, 'g');
  struct TRow {
    const char* What;
    std::string Bytes;
    size_t Expected;
    size_t Limit;
    TAppendResult Result;
    int64_t Sizes;  // of the fake's file
    int64_t Reads;
  } const rows[] = {
      {"as its name says", "abc", 3, 100, TAppendResult::kAppended, 0, 1},
      {"edited shorter", "ab", 3, 100, TAppendResult::kAppended, 1, 1},
      {"edited to nothing", "", 3, 100, TAppendResult::kAppended, 1, 1},
      {"one byte more", "abcd", 3, 100, TAppendResult::kAppended, 1, 1},
      {"grown large", grown, 3, SIZE_MAX, TAppendResult::kAppended, 1, 2},
      {"empty, as expected", "", 0, 100, TAppendResult::kAppended, 1, 1},
      {"no length", "abc", kNone, 100, TAppendResult::kAppended, 1, 1},
      {"a length past any room taken unasked", "abc", size_t{1} << 30, SIZE_MAX,
       TAppendResult::kAppended, 1, 1},
      {"grown past the limit", "abcdefghijk", 3, 10, TAppendResult::kTooLarge,
       1, 1},
      {"a length past the limit", "abcdefghijk", 20, 10,
       TAppendResult::kTooLarge, 1, 0},
      {"at the limit", "abcdefghij", 10, 10, TAppendResult::kAppended, 0, 1},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.What);
    for (const char* kind : {"Size", "Read"}) {
      TFakeFileSystem fake;
      fake.AddFile("/d/f", row.Bytes);
      fake.FailKind = kind;
      std::unique_ptr<TDirHandle> dir = fake.OpenDir(NativePath("/d"), false);
      ASSERT_TRUE(dir);
      TByteBuffer buffer;
      memcpy(buffer.Room(3), "old", 3);
      buffer.Grow(3);
      EXPECT_EQ(static_cast<int>(row.Result),
                static_cast<int>(fake.AppendFileAt(*dir, "f", row.Limit,
                                                   row.Expected, &buffer)));
      EXPECT_EQ(
          row.Result == TAppendResult::kAppended ? "old" + row.Bytes : "old",
          std::string(buffer.Data(), buffer.Size()));
      EXPECT_EQ(kind == std::string("Size") ? row.Sizes : row.Reads,
                fake.FaultCalls)
          << kind;
    }
    TTempDir tmp;
    WriteBytes(tmp / "f", row.Bytes);
    std::unique_ptr<TDirHandle> dir =
        RealFileSystem()->OpenDir(tmp.Path(), false);
    ASSERT_TRUE(dir);
    TByteBuffer buffer;
    memcpy(buffer.Room(3), "old", 3);
    buffer.Grow(3);
    EXPECT_EQ(static_cast<int>(row.Result),
              static_cast<int>(RealFileSystem()->AppendFileAt(
                  *dir, "f", row.Limit, row.Expected, &buffer)));
    EXPECT_EQ(
        row.Result == TAppendResult::kAppended ? "old" + row.Bytes : "old",
        std::string(buffer.Data(), buffer.Size()));
  }
}

// A file as the read at its expected length finds it, told apart by the
// size asked after that read: one whose size is less than the read gave
// was cut after it, one that ends before its size was cut while it was
// read on, and one whose size cannot be told is no regular file. Each
// fails, and the buffer is as it was.
TEST(FileLimits, AppendFileAtTellsAFileCutAfterTheFirstRead) {
  // A file whose reads hand out bytes, and whose size says what it is set
  // to (-1: no regular file).
  class TScriptedFile : public TReadFile {
   public:
    TScriptedFile(std::string bytes, int64_t size)
        : bytes_(std::move(bytes)), size_(size) {}
    int64_t Size() override {
      if (size_ < 0)
        TFileSystem::NoteError(TFileSystem::kNotRegularFile);
      return size_;
    }
    int64_t Read(void* buffer, int64_t count) override {
      size_t n = std::min(static_cast<size_t>(count), bytes_.size() - at_);
      memcpy(buffer, bytes_.data() + at_, n);
      at_ += n;
      return static_cast<int64_t>(n);
    }
    int64_t ReadAt(void*, int64_t, int64_t) override {
      ADD_FAILURE() << "AppendFileAt reads on from where it is";
      return -1;
    }

   private:
    std::string bytes_;
    int64_t size_;
    size_t at_ = 0;
  };
  struct TRow {
    const char* What;
    std::string Bytes;  // what the reads hand out
    int64_t Size;       // what the size says after the first read
    size_t Expected;
    const char* Reason;
  } const rows[] = {
      {"grown, then cut below what was read", "abcdef", 3, 3,
       TFileSystem::kEndedEarly},
      {"grown, then ends before its size", "abcdef", 9, 3,
       TFileSystem::kEndedEarly},
      {"short, then ends before its size", "ab", 5, 3,
       TFileSystem::kEndedEarly},
      {"short, and no regular file", "", -1, 3, TFileSystem::kNotRegularFile},
      {"as expected, but empty, and no regular file", "", -1, 0,
       TFileSystem::kNotRegularFile},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.What);
    TScriptedFile file(row.Bytes, row.Size);
    TByteBuffer buffer;
    memcpy(buffer.Room(3), "old", 3);
    buffer.Grow(3);
    TFileSystem::NoteError(nullptr);
    EXPECT_EQ(static_cast<int>(TAppendResult::kFailed),
              static_cast<int>(
                  AppendOpenFile(file, SIZE_MAX, row.Expected, &buffer)));
    EXPECT_EQ(row.Reason, SystemError());
    EXPECT_EQ("old", std::string(buffer.Data(), buffer.Size()));
  }
}

// ---------------------------------------------------------------------------
// The real system, with a second process swapping while the run goes on

#ifndef _WIN32

// The races are run in memory where the system has it, so that the loops
// spend their time racing, not waiting for a disk.
const char kFastTemp[] = "/dev/shm";

TEST(RealRace, RemovalUnderASwappingLoopDeletesNothingOutside) {
  TTempDir tmp(kFastTemp);
  const std::string target = tmp / "target";
  const std::string outside = tmp / "outside";
  const std::string moved = tmp / "moved";
  const int kDirs = 40, kFiles = 100;
  // The outside holds the same names as each directory of the target, so
  // that a removal by path through a swapped-in link would find them.
  ASSERT_TRUE(ForceDirectories(outside + "/sub"));
  for (int f = 0; f < kFiles; ++f)
    WriteBytes(outside + "/sub/f" + std::to_string(f), "k");
  const std::vector<std::string> before = Snapshot(outside);
  for (int round = 0; round < 3; ++round) {
    for (int d = 0; d < kDirs; ++d) {
      std::string dir = target + "/d" + std::to_string(d);
      ASSERT_TRUE(ForceDirectories(dir + "/sub"));
      for (int f = 0; f < kFiles; ++f)
        WriteBytes(dir + "/sub/f" + std::to_string(f), "x");
    }
    TSwapper swapper(
        [&](int i) {
          // A directory of the target is a link to the outside for a
          // moment, then itself again.
          SwapForAMoment(target + "/d" + std::to_string(i % kDirs), outside,
                         moved, 50);
        },
        1.0, 100000);
    RemoveTree(target);
    EXPECT_TRUE(swapper.Stop());
    EXPECT_EQ(before, Snapshot(outside)) << "round " << round;
    RemoveTree(target);
    RemoveTree(moved);
  }
}

TEST(RealRace, UnpackUnderASwappingLoopWritesNothingOutside) {
  TTempDir tmp(kFastTemp);
  const std::string target = tmp / "target";
  const std::string moved = tmp / "moved";
  const std::string outside = tmp / "outside";
  // Many trunks, so that directories are made below the target all along;
  // the outside has the same directories, so that a file written by path
  // through a swapped-in link would land there.
  std::vector<TTestTrunk> trunks;
  for (int t = 0; t < 3000; ++t) {
    trunks.push_back({TTestBlock{"b/c", "1", {{1, "x"}, {2, "y"}}}});
    char trunk[16];
    snprintf(trunk, sizeof trunk, "/%02d", t);
    ASSERT_TRUE(ForceDirectories(outside + trunk + "/[001]b/c_(1)"));
  }
  const std::vector<std::string> before = Snapshot(outside);
  WriteBytes(tmp / "in.decls", PackedFile({}, TextSection(trunks)));
  for (int round = 0; round < 3; ++round) {
    TDeclsUnpacker unpacker;
    ASSERT_RESULT(drOk, unpacker.Load(tmp / "in.decls"));
    TSwapper swapper(
        [&](int) {
          // The target becomes a link to the outside for a moment.
          SwapForAMoment(target, outside, moved, 200);
        },
        1.0, 100000);
    unpacker.Unpack(target);  // fails or not, as the swaps fall
    EXPECT_TRUE(swapper.Stop());
    EXPECT_EQ(before, Snapshot(outside)) << "round " << round;
    RemoveTree(target);
    RemoveTree(moved);
  }
}

TEST(RealRace, PackUnderASwappingLoopReadsNothingOutside) {
  TTempDir tmp(kFastTemp);
  const std::string tree = tmp / "tree";
  const std::string secret = tmp / "secret";
  WriteBytes(secret, "SECRET");
  const std::string block = tree + "/00/[001]w_(1)";
  ASSERT_TRUE(ForceDirectories(block));
  for (int e = 0; e < 50; ++e)
    WriteBytes(block + "/" + std::to_string(100 + e) + "_x.txt", "plain");
  TSwapper swapper(
      [&](int i) {
        // An entry file becomes a link to the secret for a moment.
        SwapForAMoment(block + "/" + std::to_string(100 + i % 50) + "_x.txt",
                       secret, tmp / "kept", 100);
      },
      2.0, 5000);
  int packed = 0;
  for (int round = 0; round < 200; ++round) {
    TDeclsPacker packer;
    if (packer.Assemble(tree) != drOk)
      continue;
    ++packed;
    for (int t = 0; t < packer.Trunks->Count(); ++t)
      for (int b = 0; b < (*packer.Trunks)[t]->Blocks->Count(); ++b)
        EXPECT_EQ(std::string::npos,
                  (*(*packer.Trunks)[t]->Blocks)[b]->Chunk.find("SECRET"));
  }
  EXPECT_TRUE(swapper.Stop());
  // With the swapping over, the same tree packs whole.
  TDeclsPacker packer;
  ASSERT_RESULT(drOk, packer.Assemble(tree));
  EXPECT_EQ(std::string::npos,
            (*(*packer.Trunks)[0]->Blocks)[0]->Chunk.find("SECRET"));
  EXPECT_NE(std::string::npos,
            (*(*packer.Trunks)[0]->Blocks)[0]->Chunk.find("plain"));
  RecordProperty("packs during the swapping", packed);
}

TEST(RealFileSystemFiles, PipesAndLinksAreRefusedWithoutWaiting) {
  alarm(30);  // a read that waited on the pipe would end the run here
  TTempDir tmp;
  ASSERT_EQ(0, mkfifo((tmp / "pipe").c_str(), 0600));
  WriteBytes(tmp / "file", "data");
  ASSERT_EQ(0, symlink((tmp / "file").c_str(), (tmp / "link").c_str()));
  std::unique_ptr<TDirHandle> dir =
      RealFileSystem()->OpenDir(tmp.Path(), false);
  ASSERT_TRUE(dir);
  EXPECT_FALSE(RealFileSystem()->OpenReadAt(*dir, "pipe"));
  EXPECT_FALSE(RealFileSystem()->OpenReadAt(*dir, "link"));
  EXPECT_FALSE(RealFileSystem()->OpenWriteAt(*dir, "link", false));
  EXPECT_FALSE(RealFileSystem()->OpenDirAt(*dir, "link"));
  EXPECT_EQ("data", ReadBytes(tmp / "file"));
  std::unique_ptr<TReadFile> file = RealFileSystem()->OpenReadAt(*dir, "file");
  ASSERT_TRUE(file);
  EXPECT_EQ(4, file->Size());
  // The float file as a link out of the tree fails the pack.
  ASSERT_TRUE(ForceDirectories(tmp / "tree/00/[001]a_(1)"));
  WriteBytes(tmp / "tree/00/[001]a_(1)/000001_x.txt", "e");
  ASSERT_EQ(
      0, symlink((tmp / "file").c_str(), (tmp / "tree/_floats.txt").c_str()));
  TDeclsPacker packer;
  EXPECT_RESULT(drReadFailed, packer.Assemble(tmp / "tree"));
  alarm(0);
}

// Whole-file reads into a buffer's spare room read the size the file had
// when it was opened; whatever is not a regular file is refused at once, and
// the buffer is then as it was.
TEST(RealFileSystemFiles, AppendFileAtReadsRegularFilesWhole) {
  alarm(30);  // a read that waited on the pipe would end the run here
  TTempDir tmp;
  std::string large(200000, 'x');
  for (size_t i = 0; i < large.size(); i += 7)
    large[i] = static_cast<char>('a' + i % 26);
  const std::string exact(64 * 1024, 'r');  // fills a first read's room
  WriteBytes(tmp / "empty", "");
  WriteBytes(tmp / "small", "data\r\n");
  WriteBytes(tmp / "large", large);
  WriteBytes(tmp / "exact", exact);
  ASSERT_EQ(0, mkfifo((tmp / "pipe").c_str(), 0600));
  ASSERT_EQ(0, symlink((tmp / "small").c_str(), (tmp / "link").c_str()));
  ASSERT_TRUE(ForceDirectories(tmp / "dir"));
  // A device that reads as empty, where this system lets us make one.
  const bool device =
      mknod((tmp / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  struct TRow {
    const char* Name;
    bool Ok;
    std::string Bytes;
  } const rows[] = {
      {"empty", true, ""},
      {"small", true, "data\r\n"},
      {"large", true, large},
      {"exact", true, exact},
      {"pipe", false, ""},
      {"link", false, ""},
      {"dir", false, ""},
      {"missing", false, ""},
      {device ? "null" : "missing", false, ""},
  };
  std::unique_ptr<TDirHandle> dir =
      RealFileSystem()->OpenDir(tmp.Path(), false);
  ASSERT_TRUE(dir);
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TByteBuffer buffer;
    memcpy(buffer.Room(3), "old", 3);
    buffer.Grow(3);
    // Without a length, and with one that each reads short of, just
    // right for the empty one (the pipe reads so too).
    for (size_t expected :
         {TFileSystem::kUnknownLength, size_t{0}, size_t{3}}) {
      SCOPED_TRACE(expected);
      EXPECT_EQ(row.Ok ? TAppendResult::kAppended : TAppendResult::kFailed,
                RealFileSystem()->AppendFileAt(*dir, row.Name, SIZE_MAX,
                                               expected, &buffer));
      EXPECT_EQ(std::string("old") + row.Bytes,
                std::string(buffer.Data(), buffer.Size()));
      buffer.Truncate(3);
    }
  }
  alarm(0);
}

// The real file system's gathered writes land in order with its plain
// ones, across more than one gathered write and past the points where the
// writeback of what was written is started.
TEST(RealFileSystemFiles, GatheredAndPlainWritesLandInOrder) {
  TTempDir tmp;
  const std::string path = tmp / "out";
  std::unique_ptr<TWriteFile> made = RealFileSystem()->OpenWrite(path, true);
  ASSERT_TRUE(made);
  std::vector<std::string> pieces;
  for (int i = 0; i < 3000; ++i)
    pieces.push_back(
        std::string(7000 + i % 13, static_cast<char>('a' + i % 26)));
  std::string expected;
  {
    TFileStream stream(std::move(made));
    for (int i = 0; i < 3000; ++i) {
      stream.WriteHeld(pieces[i].data(),
                       static_cast<int64_t>(pieces[i].size()));
      const std::string copied = std::to_string(i) + "\n";
      stream.WriteBuffer(copied.data(), static_cast<int64_t>(copied.size()));
      expected += pieces[i] + copied;
    }
    stream.Commit();
  }
  ASSERT_GT(expected.size(), size_t{20} << 20);
  EXPECT_TRUE(ReadBytes(path) == expected);
}

// A file whose reads end before the size it had when it was opened is not
// taken as whole: the real system fails it with the reason a file that
// shrank while it was read has. A file of the kernel's (size 4096, a few
// bytes to read) shows it without a race.
TEST(RealFileSystemFiles, AppendFileAtFailsAFileThatEndsBeforeItsSize) {
  const std::string dirPath = "/sys/devices/system/cpu";
  struct stat st;
  if (stat((dirPath + "/online").c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != 4096)
    GTEST_SKIP() << "no kernel file that reads short of its size here";
  std::unique_ptr<TDirHandle> dir = RealFileSystem()->OpenDir(dirPath, false);
  ASSERT_TRUE(dir);
  TByteBuffer buffer;
  memcpy(buffer.Room(3), "old", 3);
  buffer.Grow(3);
  EXPECT_EQ(TAppendResult::kFailed, RealFileSystem()->AppendFileAt(
                                        *dir, "online", SIZE_MAX,
                                        TFileSystem::kUnknownLength, &buffer));
  EXPECT_EQ(TFileSystem::kEndedEarly, RealFileSystem()->ErrorText());
  EXPECT_EQ("old", std::string(buffer.Data(), buffer.Size()));
}

#endif  // _WIN32

}  // namespace
