// Removing an old tree on the workers: exactly the tree goes, counted on
// the calling thread, whatever the shape of the tree and however many
// workers; links are removed as themselves, and a directory swapped while
// the removal runs is not entered.

#include "TreeRemoval.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FakeFileSystem.h"
#include "TestUtil.h"
#include "main.h"
#include "platform/FileSystem.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Paths.h"
#include "platform/Workers.h"

#ifdef _WIN32
#include "WinApi.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif
#ifdef __linux__
#endif

namespace {

// What one removal told: the entries counted, and whether every call came
// on the thread that removed.
struct TTold {
  int64_t Count = 0;
  bool OnCaller = true;
};

bool RemoveCounting(const std::string& dir, TTold* told) {
  const std::thread::id caller = std::this_thread::get_id();
  return RemoveTreeOnWorkers(dir, [told, caller](int64_t count) {
    EXPECT_GT(count, 0);
    told->Count += count;
    told->OnCaller = told->OnCaller && std::this_thread::get_id() == caller;
  });
}

void AddOutside(TFakeFileSystem& fs) {
  fs.AddFile("/outside/keep1", "k1");
  fs.AddFile("/outside/sub/keep2", "k2");
}

const std::vector<std::string> kOutside = {
    "/outside", "/outside/keep1", "/outside/sub", "/outside/sub/keep2"};

TEST(TreeRemoval, RemovesExactlyTheTreeWithAnyNumberOfWorkers) {
  struct TRow {
    const char* Name;
    std::function<void(TFakeFileSystem&)> Build;
    std::vector<std::string> Left;  // of the tree, when it cannot all go
  };
  std::string deep = "/r/00/[001]deep";
  for (int i = 0; i < 3 * static_cast<int>(kMostHeldLevels); ++i)
    deep += "/d";
  const std::vector<TRow> rows = {
      {"empty", [](TFakeFileSystem& fs) { fs.AddDir("/r"); }, {}},
      {"files only at the top",
       [](TFakeFileSystem& fs) {
         fs.AddFile("/r/_floats.txt", "1.0");
         fs.AddFile("/r/readme", "r");
       },
       {}},
      {"a block deeper than the directories held open",
       [&](TFakeFileSystem& fs) {
         fs.AddFile(deep + "/000001_00000002.txt", "a");
         fs.AddFile("/r/00/[002]flat/000001_00000002.txt", "b");
       },
       {}},
      {"many blocks in many trunks",
       [](TFakeFileSystem& fs) {
         for (int t = 0; t < 5; ++t)
           for (int b = 0; b < 40; ++b)
             for (int e = 0; e < 3; ++e)
               fs.AddFile("/r/0" + std::to_string(t) + "/[" +
                              std::to_string(b) + "]w/p_(1)/" +
                              std::to_string(e) + ".txt",
                          "x");
         fs.AddFile("/r/_floats.txt", "1.0");
       },
       {}},
      {"links to the outside at every level",
       [](TFakeFileSystem& fs) {
         fs.AddFile("/r/00/[001]a/000001_00000002.txt", "a");
         fs.AddLink("/r/top-link", "/outside");
         fs.AddLink("/r/01", "/outside");         // a trunk that is a link
         fs.AddLink("/r/00/[002]b", "/outside");  // so is a block
         fs.AddLink("/r/00/[001]a/entry-link", "/outside/keep1");
         fs.AddLink("/r/00/[001]a/dir-link", "/outside/sub");
         fs.AddSpecial("/r/00/[001]a/pipe");
       },
       {}},
      {"an entry that cannot be removed",
       [](TFakeFileSystem& fs) {
         fs.AddFile("/r/00/[001]a/000001_00000002.txt", "a");
         fs.AddFile("/r/00/[002]b/stuck.txt", "s");
         fs.AddFile("/r/00/[002]b/000001_00000002.txt", "b");
         fs.AddFile("/r/01/[003]c/000001_00000002.txt", "c");
         fs.AddFile("/r/_floats.txt", "1.0");
         fs.FailRemove.insert("/r/00/[002]b/stuck.txt");
       },
       {"/r", "/r/00", "/r/00/[002]b", "/r/00/[002]b/stuck.txt"}},
  };
  for (const TRow& row : rows) {
    for (int threads : {0, 1, 4, 8}) {
      SCOPED_TRACE(std::string(row.Name) + ", " + std::to_string(threads) +
                   " workers");
      TWorkerThreads workers(threads);
      TFakeFileSystem fs;
      TInstallFileSystem install(&fs);
      AddOutside(fs);
      row.Build(fs);
      const size_t before = fs.PathsUnder("/r").size();
      TTold told;
      EXPECT_EQ(row.Left.empty(), RemoveCounting("/r", &told));
      EXPECT_EQ(row.Left, fs.PathsUnder("/r"));
      EXPECT_EQ(kOutside, fs.PathsUnder("/outside"));
      EXPECT_EQ("k1", fs.Contents("/outside/keep1"));
      EXPECT_EQ("k2", fs.Contents("/outside/sub/keep2"));
      // Every entry that went is told once, and only on this thread.
      EXPECT_EQ(static_cast<int64_t>(before - row.Left.size()), told.Count);
      EXPECT_TRUE(told.OnCaller);
    }
  }
}

TEST(TreeRemoval, ATreeThatIsNoDirectoryIsRemovedAsItself) {
  TWorkerThreads workers(4);
  TFakeFileSystem fs;
  TInstallFileSystem install(&fs);
  AddOutside(fs);
  fs.AddLink("/r", "/outside");
  EXPECT_TRUE(RemoveTreeOnWorkers("/r"));
  EXPECT_FALSE(fs.Exists("/r"));
  EXPECT_EQ(kOutside, fs.PathsUnder("/outside"));
  fs.AddFile("/f", "f");
  EXPECT_TRUE(RemoveTreeOnWorkers("/f"));
  EXPECT_FALSE(fs.Exists("/f"));
  // Nothing there is nothing left.
  EXPECT_TRUE(RemoveTreeOnWorkers("/gone"));
}

// Runs swap once, just before the first call of op on key, on whichever
// thread makes it (the fake runs it under its lock).
void SwapBefore(TFakeFileSystem& fs, const std::string& op,
                const std::string& key, std::function<void()> swap) {
  auto done = std::make_shared<bool>(false);
  fs.BeforeCall = [=](const std::string& called, const std::string& at) {
    if (*done || called != op || at != key)
      return;
    *done = true;
    swap();
  };
}

TEST(TreeRemoval, ADirectorySwappedWhileTheWorkersRunIsNotEntered) {
  struct TRow {
    const char* Name;
    const char* Op;
    const char* Key;
    // What the other process does: f is the fake, and the removal's
    // result and what stays of the tree are then as given.
    std::function<void(TFakeFileSystem&)> Swap;
    bool Removed;
    std::vector<std::string> Left;
  };
  const std::vector<TRow> rows = {
      // A block, examined as a directory by its worker, is a link to the
      // outside before the worker opens it: the link goes, the block that
      // was moved away is no longer ours.
      {"a block swapped for a link",
       "OpenDirAt",
       "/r/00/[002]b",
       [](TFakeFileSystem& fs) {
         fs.ReplaceWithLink("/r/00/[002]b", "/outside", "/moved/b");
       },
       true,
       {}},
      // The same for a trunk, before the calling thread opens it.
      {"a trunk swapped for a link",
       "OpenDirAt",
       "/r/01",
       [](TFakeFileSystem& fs) {
         fs.ReplaceWithLink("/r/01", "/outside", "/moved/01");
       },
       true,
       {}},
      // Another directory moved into a block's place is not the one that
      // was examined: it is left whole, and the removal fails.
      {"the outside moved into a block's place",
       "OpenDirAt",
       "/r/00/[002]b",
       [](TFakeFileSystem& fs) {
         fs.Move("/r/00/[002]b", "/moved/b");
         fs.Move("/outside", "/r/00/[002]b");
       },
       false,
       {"/r", "/r/00", "/r/00/[002]b", "/r/00/[002]b/keep1", "/r/00/[002]b/sub",
        "/r/00/[002]b/sub/keep2"}},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TWorkerThreads workers(4);
    TFakeFileSystem fs;
    TInstallFileSystem install(&fs);
    AddOutside(fs);
    for (const char* block : {"[001]a", "[002]b", "[003]c"}) {
      fs.AddFile(std::string("/r/00/") + block + "/000001_00000002.txt", "x");
      fs.AddFile(std::string("/r/01/") + block + "/deep/000001_00000002.txt",
                 "y");
    }
    SwapBefore(fs, row.Op, row.Key, [&] { row.Swap(fs); });
    EXPECT_EQ(row.Removed, RemoveTreeOnWorkers("/r"));
    EXPECT_EQ(row.Left, fs.PathsUnder("/r"));
    if (row.Removed) {
      EXPECT_EQ(kOutside, fs.PathsUnder("/outside"));
      EXPECT_EQ("k2", fs.Contents("/outside/sub/keep2"));
      EXPECT_FALSE(fs.PathsUnder("/moved").empty());  // not ours to remove
    }
  }
}

// The front end's transcript over an old tree of many blocks is the one it
// always was, and the old tree goes whole, with workers or without.
TEST(TreeRemoval, UnpackOverAnOldTreeSaysWhatItAlwaysSaid) {
  const std::string packed =
      PackedFile({1.0f}, TextSection({{{"w/p", "12", {{7, "abc"}}}},
                                      {{"solo", "4", {{2, "x"}}}}}));
  std::vector<std::string> after;
  for (int threads : {0, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " workers");
    TWorkerThreads workers(threads);
    TFakeFileSystem fs;
    TInstallFileSystem install(&fs);
    fs.Cwd = "/work";
    fs.AddFile("/work/f.decls", packed);
    for (int t = 0; t < 3; ++t)
      for (int b = 0; b < 30; ++b)
        fs.AddFile("/work/out/0" + std::to_string(t) + "/[" +
                       std::to_string(b) + "]old/deep/000001_00000002.txt",
                   "o");
    TStringConsole console;
    EXPECT_EQ(drOk, RunDecls({"u", "f.decls", "out"}, "decls", console));
    const std::string out = NativePath("/work/out");
    EXPECT_EQ(Banner() +
                  Lines({"PLZ OPEN FILE \"f.decls\"?", "AWSUM THX",
                         "IZ DIR " + out + "?", "TRASH " + out,
                         "VISIBLE MESSAGE", "  Removing old files...",
                         "VISIBLE MESSAGE", "  Unpacking files...", "KTHXBYE"}),
              console.Text);
    EXPECT_EQ("", console.Errors);
    if (after.empty())
      after = fs.AllPaths();
    EXPECT_EQ(after, fs.AllPaths());  // no old block, nothing beside
  }
  EXPECT_EQ(std::vector<std::string>(
                {"/work", "/work/f.decls", "/work/out", "/work/out/00",
                 "/work/out/00/[001]w", "/work/out/00/[001]w/p_(12)",
                 "/work/out/00/[001]w/p_(12)/000007_00000003.txt",
                 "/work/out/01", "/work/out/01/[001]solo_(4)",
                 "/work/out/01/[001]solo_(4)/000002_00000001.txt",
                 "/work/out/_floats.txt"}),
            after);
}

// path, with '/' between its components, as this platform spells it.
std::string Spelled(std::string path) {
  for (char& c : path)
    if (c == '/')
      c = kPathDelim;
  return path;
}

// A directory of the tree that something is mounted on (here a directory
// bound there from elsewhere on the same device) is neither entered nor
// removed, with any number of workers, and the first of them is told by
// its path in the tree. The rest of the tree goes, but the directories
// that hold it.
TEST(TreeRemoval, ADirectoryOnAnotherMountIsLeftAsItIs) {
  struct TRow {
    const char* What;
    std::string Mount;  // below /r
  } const rows[] = {
      {"a trunk", "01"},
      {"a block", "00/[002]b"},
      {"deep in a block", "00/[001]a/sub/mnt"},
      {"beside the trunks", "extra"},
  };
  for (const TRow& row : rows) {
    for (int threads : {0, 4}) {
      SCOPED_TRACE(std::string(row.What) + ", " + std::to_string(threads) +
                   " workers");
      TWorkerThreads workers(threads);
      TFakeFileSystem fs;
      TInstallFileSystem install(&fs);
      fs.AddFile("/r/_floats.txt", "1.0");
      fs.AddFile("/r/00/[001]a/000001_00000002.txt", "a");
      fs.AddFile("/r/00/[001]a/sub/f", "a");
      fs.AddFile("/r/00/[002]b/000001_00000002.txt", "b");
      fs.AddFile("/r/01/[003]c/000001_00000002.txt", "c");
      const std::string mount = "/r/" + row.Mount;
      fs.AddFile(mount + "/kept", "m");
      fs.AddFile(mount + "/deeper/also", "m");
      fs.Mounts.insert(mount);
      const std::vector<std::string> mounted = fs.PathsUnder(mount);
      std::string told = "not told";
      EXPECT_FALSE(RemoveTreeOnWorkers("/r", nullptr, &told));
      EXPECT_EQ(Spelled(row.Mount), told);
      EXPECT_EQ(mounted, fs.PathsUnder(mount));
      EXPECT_EQ("m", fs.Contents(mount + "/deeper/also"));
      std::vector<std::string> left = mounted;
      for (size_t cut = mount.rfind('/'); cut > 0;
           cut = mount.rfind('/', cut - 1))
        left.push_back(mount.substr(0, cut));
      std::sort(left.begin(), left.end());
      EXPECT_EQ(left, fs.PathsUnder("/r"));
    }
  }
}

// Where the tree is emptied in place (nothing can be made beside it), a
// mount point in it stays as well, and the failure line names it below the
// directory the user named.
TEST(TreeRemoval, AnEmptyingInPlaceNamesTheMountPointItLeaves) {
  TWorkerThreads workers(0);
  TFakeFileSystem fs;
  TInstallFileSystem install(&fs);
  fs.AddFile("/work/f.decls",
             PackedFile({}, TextSection({{{"new", "1", {{1, "n"}}}}})));
  fs.AddFile("/work/out/00/[001]old_(1)/000001_00000002.txt", "o");
  fs.AddFile("/work/out/00/[001]old_(1)/mnt/kept", "m");
  fs.Mounts.insert("/work/out/00/[001]old_(1)/mnt");
  fs.FailMakeDir.insert("/work/~decls0.new");
  TStringConsole console;
  EXPECT_EQ(drDeleteFailed,
            RunDecls({"u", "f.decls", "out"}, "decls", console));
  EXPECT_EQ("decls: " + Spelled("out/00/[001]old_(1)/mnt") +
                ": not removed: it is a mount point\n",
            console.Errors);
  EXPECT_EQ("m", fs.Contents("/work/out/00/[001]old_(1)/mnt/kept"));
  EXPECT_FALSE(fs.Exists("/work/out/00/[001]old_(1)/000001_00000002.txt"));
}

// A tree of trunks and blocks on the real file system, an entry file and a
// directory of them in each block.
void MakeTree(const std::string& root, int trunks, int blocks, int files) {
  for (int t = 0; t < trunks; ++t)
    for (int b = 0; b < blocks; ++b) {
      const std::string block =
          root + "/0" + std::to_string(t) + "/[" + std::to_string(b) + "]b";
      ASSERT_TRUE(ForceDirectories(block + "/sub"));
      WriteBytes(block + "/000001_00000002.txt", "x");
      for (int f = 0; f < files; ++f)
        WriteBytes(block + "/sub/f" + std::to_string(f), "x");
    }
}

// On the disk the whole tree goes and is judged gone, every entry counted,
// with workers or without: also where a removal takes effect only as the
// last handle on an entry closes (Windows volumes without POSIX
// semantics, wine), so that no handle of the removal may keep one.
TEST(RealTreeRemoval, ATreeGoesWholeAndIsJudgedGone) {
  for (int threads : {0, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " workers");
    TTempDir tmp;
    const std::string tree = tmp / "tree";
    MakeTree(tree, 3, 5, 2);
    WriteBytes(tree + "/_floats.txt", "1.0");
    const size_t entries = TreeListing(tree).size() + 1;  // the top as well
    TWorkerThreads workers(threads);
    TTold told;
    EXPECT_TRUE(RemoveCounting(tree, &told));
    EXPECT_FALSE(DirectoryExists(tree));
    EXPECT_EQ(std::vector<std::string>(), TreeListing(tmp.Path()));
    EXPECT_EQ(static_cast<int64_t>(entries), told.Count);
  }
}

#ifdef _WIN32
// An entry that another handle holds open, sharing its removal: where the
// volume removes a name only as the last handle on it closes, the name
// stays while it is held, so neither it nor a directory above it counts as
// gone, nor is the tree; once it is closed, the entry goes after all.
TEST(RealTreeRemoval, AnEntryHeldOpenElsewhereIsNoRemovalYet) {
  for (int threads : {0, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " workers");
    TTempDir tmp;
    const bool atOnce = RemovesAtOnce(tmp.Path());
    const std::string tree = tmp / "tree";
    MakeTree(tree, 2, 3, 1);
    const int64_t entries = static_cast<int64_t>(TreeListing(tree).size()) + 1;
    HANDLE holder = CreateFileA(
        (tree + "/00/[0]b/000001_00000002.txt").c_str(), GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, holder);
    TWorkerThreads workers(threads);
    TTold told;
    const bool removed = RemoveCounting(tree, &told);
    CloseHandle(holder);
    if (atOnce) {
      EXPECT_TRUE(removed);
      EXPECT_EQ(entries, told.Count);
      continue;
    }
    EXPECT_FALSE(removed);
    EXPECT_EQ(entries - 4, told.Count);  // the entry, its block and trunk, top
    EXPECT_EQ(std::vector<std::string>({"00/", "00/[0]b/"}), TreeListing(tree));
  }
}
#else

TEST(RealTreeRemoval, LinksToTheOutsideAreRemovedNeverFollowed) {
  TTempDir tmp;
  const std::string tree = tmp / "tree";
  const std::string outside = tmp / "outside";
  ASSERT_TRUE(ForceDirectories(outside + "/sub"));
  WriteBytes(outside + "/keep", "k");
  WriteBytes(outside + "/sub/f0", "k");
  const std::vector<std::string> before = Snapshot(outside);
  MakeTree(tree, 3, 20, 2);
  WriteBytes(tree + "/_floats.txt", "1.0");
  ASSERT_EQ(0, symlink(outside.c_str(), (tree + "/top-link").c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), (tree + "/03").c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), (tree + "/00/[99]b").c_str()));
  ASSERT_EQ(0, symlink((outside + "/sub").c_str(),
                       (tree + "/01/[3]b/sub/link").c_str()));
  const size_t entries = TreeListing(tree).size() + 1;  // the top as well
  TWorkerThreads workers(8);
  TTold told;
  EXPECT_TRUE(RemoveCounting(tree, &told));
  EXPECT_EQ(nullptr, fopen(tree.c_str(), "r"));
  EXPECT_EQ(before, Snapshot(outside));
  EXPECT_EQ(static_cast<int64_t>(entries), told.Count);
  EXPECT_TRUE(told.OnCaller);
}

// In memory where the system has it, so that the loop spends its time
// racing, not waiting for a disk.
const char kFastTemp[] = "/dev/shm";

TEST(RealTreeRemoval,
     BlocksSwappedForLinksUnderTheWorkersDeleteNothingOutside) {
  TTempDir tmp(kFastTemp);
  const std::string tree = tmp / "tree";
  const std::string outside = tmp / "outside";
  const std::string moved = tmp / "moved";
  const int kTrunks = 3, kBlocks = 12, kFiles = 40;
  // The outside holds the names of a block, so that a removal by path
  // through a swapped-in link would find them.
  ASSERT_TRUE(ForceDirectories(outside + "/sub"));
  WriteBytes(outside + "/000001_00000002.txt", "k");
  for (int f = 0; f < kFiles; ++f)
    WriteBytes(outside + "/sub/f" + std::to_string(f), "k");
  const std::vector<std::string> before = Snapshot(outside);
  TWorkerThreads workers(8);
  for (int round = 0; round < 3; ++round) {
    MakeTree(tree, kTrunks, kBlocks, kFiles);
    TSwapper swapper(
        [&](int i) {
          SwapForAMoment(tree + "/0" + std::to_string(i % kTrunks) + "/[" +
                             std::to_string(i / kTrunks % kBlocks) + "]b",
                         outside, moved, 50);
        },
        1.0, 100000);
    RemoveTreeOnWorkers(tree);
    EXPECT_TRUE(swapper.Stop());
    EXPECT_EQ(before, Snapshot(outside)) << "round " << round;
    RemoveTree(tree);
    RemoveTree(moved);
  }
}

#ifdef __linux__

// Unpacking over a tree that holds mounts: the old tree goes aside and is
// removed, but for each mount point, which is neither entered nor removed,
// so that what is mounted there (a file system of its own, or a directory
// from elsewhere) stays whole; the run ends with drDeleteFailed and names
// the mount point where it is left. On the workers and, under a low limit
// of open files, on one thread.
TEST(RealTreeRemoval, MountsInsideTheOldTreeAreLeftAsTheyAre) {
  const std::string packed = PackedFile(
      {}, TextSection({{{"a", "1", {{1, "x"}}}, {"b/sub/x", "2", {{1, "y"}}}},
                       {{"c", "3", {{1, "z"}}}}}));
  struct TRow {
    const char* What;
    std::string At;  // below the tree
    bool Bind;       // a directory from elsewhere, or a tmpfs
    rlim_t Files;    // the limit of open files of the run; 0 as it is
  } const rows[] = {
      {"a tmpfs on a block", "00/[001]a_(1)", false, 0},
      {"a directory bound deep in a block", "00/[002]b/sub/bound", true, 0},
      {"a tmpfs on a trunk", "01", false, 0},
      {"a directory bound on a block, one thread", "00/[001]a_(1)", true, 20},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.What);
    TTempDir tmp;
    WriteBytes(tmp / "in.decls", packed);
    ASSERT_EQ(ExitStatus(drOk),
              RunProgram({"u", "in.decls", "tree"}, tmp.Path()).Status);
    const std::string point = tmp / ("tree/" + row.At);
    const std::string elsewhere = tmp / "elsewhere";
    ASSERT_TRUE(ForceDirectories(point));
    ASSERT_TRUE(ForceDirectories(elsewhere + "/sub"));
    WriteBytes(elsewhere + "/000001_00000002.txt", "keep");
    WriteBytes(elsewhere + "/sub/f", "keep");
    TScopedMount mounted(point, "1m", row.Bind ? elsewhere : std::string());
    if (!mounted.Refused().empty())
      GTEST_SKIP() << "the system refuses a mount here (" << mounted.Refused()
                   << "): it takes root";
    if (!row.Bind) {
      WriteBytes(point + "/000001_00000002.txt", "kept");
      ASSERT_TRUE(ForceDirectories(point + "/sub"));
      WriteBytes(point + "/sub/f", "kept");
    }
    const std::vector<std::string> before = Snapshot(point);
    const std::vector<std::string> outside = Snapshot(elsewhere);
    // Standard error goes to a file, which the run's failure line is read
    // from.
    const std::string errors = tmp / "errors";
    const rlim_t files = row.Files;
    TRunResult run =
        RunProgramWith({"u", "in.decls", "tree"}, tmp.Path(), [&errors, files] {
          const int fd = open(errors.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          if (fd < 0 || dup2(fd, 2) < 0)
            _exit(124);
          close(fd);
          struct rlimit limit;
          if (files > 0 && getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = files;
            setrlimit(RLIMIT_NOFILE, &limit);
          }
        });
    run.Errors = ReadBytes(errors);
    // The old tree went aside by one name or the other.
    const std::string aside =
        DirectoryExists(tmp / "~decls0.new") ? "~decls0.new" : "~decls0.old";
    mounted.At = tmp / (aside + "/" + row.At);
    EXPECT_EQ(ExitStatus(drDeleteFailed), run.Status);
    EXPECT_EQ("decls: " + aside + "/" + row.At +
                  ": not removed: it is a mount point\n",
              run.Errors);
    EXPECT_EQ(before, Snapshot(mounted.At));
    EXPECT_EQ(outside, Snapshot(elsewhere));
    // The new tree is in place, and of the old one only the way to the
    // mount point is left.
    EXPECT_EQ("z", ReadBytes(tmp / "tree/01/[001]c_(3)/000001_00000001.txt"));
    std::vector<std::string> left;
    for (const std::string& path : TreeListing(tmp / aside))
      if (path.compare(0, row.At.size(), row.At) != 0)
        left.push_back(path);
    std::vector<std::string> way;
    for (size_t cut = row.At.find('/'); cut != std::string::npos;
         cut = row.At.find('/', cut + 1))
      way.push_back(row.At.substr(0, cut) + "/");
    EXPECT_EQ(way, left);
  }
}

#endif  // __linux__

#endif  // _WIN32

}  // namespace
