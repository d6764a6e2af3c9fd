// Runs with worker threads give what the run without them gives: the same
// result, transcript, failure line and files, after a success and after a
// failure anywhere in the walk, when more than one thing fails too.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "Common.h"
#include "FakeFileSystem.h"
#include "TestUtil.h"
#include "main.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Workers.h"

namespace {

// Three trunks of 40 blocks with one to six entries each, nested and
// one-part names: enough blocks that many are handed to the workers
// before one of them fails.
std::string Tree() {
  std::vector<TTestTrunk> trunks;
  for (int t = 0; t < 3; ++t) {
    TTestTrunk trunk;
    for (int b = 0; b < 40; ++b) {
      TTestBlock block;
      block.Name =
          b % 3 == 0 ? "solo" + std::to_string(b)
                     : "n" + std::to_string(b % 5) + "/p/q" + std::to_string(b);
      block.Id = std::to_string(100 * t + b);
      for (int e = 1 + (b * 7 + t) % 6; e > 0; --e)
        block.Entries.push_back(
            {e, std::string(static_cast<size_t>(1 + (b * e) % 50), 'a' + e)});
      trunk.push_back(block);
    }
    trunks.push_back(trunk);
  }
  return PackedFile({1.0f, 2.5f}, TextSection(trunks));
}

struct TOutcome {
  TDeclsResult Result;
  std::string Transcript;
  std::string Errors;
  std::vector<std::string> Disk;  // every path, and a file's contents
};

// One run of args over a fresh fake holding f.decls, or the tree it
// unpacks to when pack is asked for, with threads worker threads.
TOutcome RunWith(int threads, const std::vector<std::string>& args,
                 const std::function<void(TFakeFileSystem&)>& setup) {
  TFakeFileSystem fs;
  fs.AddFile("/work/f.decls", Tree());
  if (args[0] == "p") {
    TInstallFileSystem install(&fs);
    TWorkerThreads none(0);
    TStringConsole console;
    EXPECT_RESULT(drOk, RunDecls({"u", "f.decls", "tree"}, "decls", console));
  }
  if (setup)
    setup(fs);
  TInstallFileSystem install(&fs);
  TWorkerThreads fixed(threads);
  TStringConsole console;
  TOutcome outcome;
  outcome.Result = RunDecls(args, "decls", console);
  outcome.Transcript = console.Text;
  outcome.Errors = console.Errors;
  for (const std::string& path : fs.AllPaths())
    outcome.Disk.push_back(path + (fs.HasFile(path) ? " = " + fs.Contents(path)
                                                    : std::string(" /")));
  return outcome;
}

void ExpectSame(const TOutcome& sequential, const TOutcome& threaded) {
  EXPECT_RESULT(sequential.Result, threaded.Result);
  EXPECT_EQ(sequential.Transcript, threaded.Transcript);
  EXPECT_EQ(sequential.Errors, threaded.Errors);
  EXPECT_EQ(sequential.Disk, threaded.Disk);
}

const char kBlock[] = "/work/tree/01/[021]n0/p/q20_(120)";

TEST(ThreadsTest, SuccessIsTheSameWithAnyNumberOfThreads) {
  for (const char* command : {"u", "p"}) {
    SCOPED_TRACE(command);
    TOutcome sequential = RunWith(0, {command, "f.decls", "tree"}, nullptr);
    ASSERT_RESULT(drOk, sequential.Result);
    EXPECT_EQ("", sequential.Errors);
    for (int threads : {1, 2, 8}) {
      SCOPED_TRACE(threads);
      // Repeated, so that the workers end in many orders.
      for (int round = 0; round < 5; ++round)
        ExpectSame(sequential,
                   RunWith(threads, {command, "f.decls", "tree"}, nullptr));
    }
  }
  // And the packed file is the input, byte for byte.
  TOutcome packed = RunWith(8, {"p", "f.decls", "tree"}, nullptr);
  std::string input = "/work/f.decls = " + Tree();
  EXPECT_NE(packed.Disk.end(),
            std::find(packed.Disk.begin(), packed.Disk.end(), input));
}

// Pack's lines about the files it took against unpack's names or passed
// over come in the order of the walk however the workers end: a backup
// beside entry 1 of every block and a link in every fifth, with the first
// blocks slow to list, so that later ones are gathered first. The first
// twenty lines come from as many blocks.
TEST(ThreadsTest, PacksWarningsComeInTheOrderOfTheWalk) {
  const auto setup = [](TFakeFileSystem& fs) {
    int blocks = 0;
    for (const std::string& path : fs.AllPaths()) {
      const size_t slash = path.rfind('/');
      if (path.compare(slash + 1, 7, "000001_") != 0)
        continue;
      fs.AddFile(path + "~", "old");
      if (blocks++ % 5 == 0)
        fs.AddLink(path.substr(0, slash) + "/000002_link.txt", "/work");
    }
    fs.BeforeCall = [](const std::string& op, const std::string& key) {
      if (op == "ListDirAt" && key.find("/00/[00") != std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
  };
  const std::vector<std::string> args = {"p", "f.decls", "tree"};
  TOutcome sequential = RunWith(0, args, setup);
  ASSERT_RESULT(drOk, sequential.Result);
  ASSERT_EQ(
      21, std::count(sequential.Errors.begin(), sequential.Errors.end(), '\n'))
      << sequential.Errors;
  // 120 backups and 24 links.
  EXPECT_NE(std::string::npos,
            sequential.Errors.find("decls: and 124 more such files\n"));
  for (int threads : {2, 8})
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(threads);
      ExpectSame(sequential, RunWith(threads, args, setup));
    }
}

TEST(ThreadsTest, FailuresLeaveWhatTheRunWithoutThreadsLeaves) {
  struct TRow {
    const char* What;
    const char* Command;
    std::function<void(TFakeFileSystem&)> Setup;
  };
  const std::string early = "/work/tree/00/[005]n4/p/q4_(4)";
  // Unpack writes its new tree beside the target, then swaps it in.
  const std::string staged = "/work/~decls0.new/01/[021]n0/p/q20_(120)";
  const std::string stagedEarly = "/work/~decls0.new/00/[005]n4/p/q4_(4)";
  const TRow rows[] = {
      // Unpack: what the workers made past the failure is taken back.
      {"an entry file that cannot be created", "u",
       [&staged](TFakeFileSystem& fs) {
         fs.FailCreate.insert(staged + "/000003_00000011.txt");
       }},
      {"a block directory that cannot be made", "u",
       [&staged](TFakeFileSystem& fs) { fs.FailMakeDir.insert(staged); }},
      {"two failures: the first in walk order counts", "u",
       [&](TFakeFileSystem& fs) {
         fs.FailMakeDir.insert(staged);
         fs.FailCreate.insert(stagedEarly + "/000001_00000005.txt");
       }},
      {"a failing block before a damaged text section", "u",
       [&staged](TFakeFileSystem& fs) {
         std::string packed = Tree();
         fs.AddFile("/work/f.decls", packed.substr(0, packed.size() - 40));
         fs.FailMakeDir.insert(staged);
       }},
      {"a damaged text section alone", "u",
       [](TFakeFileSystem& fs) {
         std::string packed = Tree();
         fs.AddFile("/work/f.decls", packed.substr(0, packed.size() - 40));
       }},
      // Pack: the first failure in walk order names the file.
      {"an entry file that cannot be read", "p",
       [](TFakeFileSystem& fs) {
         fs.FailRead.insert(std::string(kBlock) + "/000003_00000011.txt");
       }},
      {"two unreadable files of one block", "p",
       [](TFakeFileSystem& fs) {
         fs.FailRead.insert(std::string(kBlock) + "/000001_00000021.txt");
         fs.FailRead.insert(std::string(kBlock) + "/000003_00000011.txt");
       }},
      {"an unreadable file before an unlistable block", "p",
       [&early](TFakeFileSystem& fs) {
         fs.FailList.insert(kBlock);
         fs.FailRead.insert(early + "/000001_00000005.txt");
       }},
      {"an unreadable file before a stray file", "p",
       [&early](TFakeFileSystem& fs) {
         fs.AddFile(std::string(kBlock) + "/readme.txt", "notes");
         fs.FailOpen.insert(early + "/000002_00000009.txt");
       }},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.What);
    std::vector<std::string> args = {row.Command, "f.decls", "tree"};
    TOutcome sequential = RunWith(0, args, row.Setup);
    ASSERT_NE(ResultName(drOk), ResultName(sequential.Result));
    ASSERT_NE("", sequential.Errors);
    for (int threads : {2, 8})
      for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(threads);
        ExpectSame(sequential, RunWith(threads, args, row.Setup));
      }
  }
}

// Memory that runs out on a worker, beside the others, may be there for
// the work alone: the block is made or gathered again alone once the
// workers have ended, and the run ends as the run without threads does.
TEST(ThreadsTest, MemoryThatRanOutOnAWorkerIsHadAgainAlone) {
  const std::thread::id caller = std::this_thread::get_id();
  struct TRow {
    const char* Command;
    const char* Op;  // the call that runs out of memory on a worker
  } const rows[] = {{"u", "OpenWriteAt"}, {"p", "OpenReadAt"}};
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Command);
    std::vector<std::string> args = {row.Command, "f.decls", "tree"};
    TOutcome sequential = RunWith(0, args, nullptr);
    ASSERT_RESULT(drOk, sequential.Result);
    const size_t npos = std::string::npos;
    for (int round = 0; round < 5; ++round) {
      int thrown = 0;
      TOutcome threaded = RunWith(8, args, [&](TFakeFileSystem& fs) {
        fs.BeforeCall = [&](const std::string& op, const std::string& key) {
          if (thrown == 0 && op == row.Op && key.find("/01/") != npos &&
              std::this_thread::get_id() != caller) {
            ++thrown;
            throw std::bad_alloc();
          }
        };
      });
      EXPECT_EQ(1, thrown);
      ExpectSame(sequential, threaded);
    }
  }
}

// What the workers made past a failure is taken back only through the
// trunk directory it was made in, and only while that still stands in the
// target under its name: a trunk moved away and replaced by a link to the
// outside, or by another directory, before the undo keeps what is in it
// and what the link leads to.
TEST(ThreadsTest, TheUndoRemovesNothingOutsideTheTarget) {
  struct TRow {
    const char* What;
    bool Link;
  } const rows[] = {
      {"the trunk swapped for a link", true},
      {"the trunk swapped for another directory", false},
  };
  // Trunk 00: a block whose last file cannot be created. Trunk 01: a block
  // made past it, taken back.
  TTestBlock failing{"a", "1", {}};
  for (int e = 200; e >= 1; --e)
    failing.Entries.push_back({e, "x"});
  const std::string packed =
      PackedFile({}, TextSection({{failing}, {{"b", "2", {{1, "y"}}}}}));
  // The tree is made beside the target, and put in its place once whole.
  const std::string made = "/work/~decls0.new";
  const std::string lastFile = made + "/00/[001]a_(1)/000001_00000001.txt";
  const std::string madePast = "[001]b_(2)/000001_00000001.txt";
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.What);
    TFakeFileSystem fs;
    fs.AddFile("/work/f.decls", packed);
    fs.AddFile("/work/outside/" + madePast, "keep");
    fs.FailCreate.insert(lastFile);
    bool pastMade = false, swapped = false;
    fs.BeforeCall = [&](const std::string& op, const std::string& key) {
      if (key.find(made + "/01/") == 0)
        pastMade = true;
      // The failing block waits for the one past it to be under way.
      if (!pastMade && key.find(made + "/00/[001]a_(1)/") == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The first call that only the undo makes.
      if (swapped ||
          (op != "StatAt" && op != "RemoveFileAt" && op != "RemoveDirAt"))
        return;
      swapped = true;
      if (row.Link) {
        fs.ReplaceWithLink(made + "/01", "/work/outside", "/work/moved/01");
      } else {
        fs.Move(made + "/01", "/work/moved/01");
        fs.AddFile("/work/other/01/" + madePast, "another");
        fs.Move("/work/other/01", made + "/01");
      }
    };
    TInstallFileSystem install(&fs);
    TWorkerThreads fixed(2);
    TStringConsole console;
    EXPECT_RESULT(drCreateFailed,
                  RunDecls({"u", "f.decls", "out"}, "decls", console));
    ASSERT_TRUE(pastMade);
    ASSERT_TRUE(swapped);
    // The failed run removes the tree it made, links in it as links.
    for (const auto* removed : {&fs.RemovedFiles, &fs.RemovedDirs})
      for (const std::string& path : *removed)
        EXPECT_TRUE(path == made || path.find(made + "/") == 0) << path;
    EXPECT_EQ("y", fs.Contents("/work/moved/01/" + madePast));
    EXPECT_EQ("keep", fs.Contents("/work/outside/" + madePast));
  }
}

// Blocks gathered side by side hold more directories open than one walk
// does. Where that meets the limit of open files, what ran out is gathered
// again alone once the workers have ended: the pack ends as on one thread,
// packed when one walk fits under the limit and failed the same way when
// it does not (a walk holds some 32 levels open, however deep it goes).
TEST(ThreadsTest, PackAtTheLimitOfOpenFilesEndsAsOnOneThread) {
  struct TRow {
    const char* What;
    int DeepBlock;  // the depth of block 7; the others are 20 deep
    TDeclsResult Expected;
  } const rows[] = {
      {"every walk fits", 20, drOk},
      {"one walk holds more than the limit", 45, drReadFailed},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.What);
    int hits = 0;
    auto run = [&](int threads) {
      TFakeFileSystem fs;
      for (int b = 1; b <= 24; ++b) {
        std::string dir =
            "/work/tree/00/[" + std::to_string(1000 + b).substr(1) + "]a";
        for (int i = 0; i < (b == 7 ? row.DeepBlock : 20); ++i)
          dir += "/a";
        fs.AddFile(dir + "_(" + std::to_string(b) + ")/000001_00000001.txt",
                   std::string(1, static_cast<char>('a' + b)));
      }
      fs.DirLimit = 30;
      // Slow entering, so that the workers' walks overlap.
      fs.BeforeCall = [](const std::string& op, const std::string&) {
        if (op == "OpenDirAt")
          std::this_thread::sleep_for(std::chrono::microseconds(100));
      };
      TInstallFileSystem install(&fs);
      TWorkerThreads fixed(threads);
      TStringConsole console;
      TOutcome outcome;
      outcome.Result = RunDecls({"p", "out.decls", "tree"}, "decls", console);
      outcome.Transcript = console.Text;
      outcome.Errors = console.Errors;
      if (fs.HasFile("/work/out.decls"))
        outcome.Disk.push_back(fs.Contents("/work/out.decls"));
      if (threads > 0)
        hits += fs.DirLimitHits;
      return outcome;
    };
    TOutcome sequential = run(0);
    EXPECT_RESULT(row.Expected, sequential.Result);
    for (int threads : {2, 8})
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(threads);
        ExpectSame(sequential, run(threads));
      }
    // The limit was met beside other walks, not only by the deep one.
    EXPECT_GT(hits, 6 * (row.Expected == drOk ? 0 : 1));
  }
}

}  // namespace
