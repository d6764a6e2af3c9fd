// Every call a pack and an unpack make of the file system, and every
// allocation they make, failed one at a time: a first run counts the calls,
// then a run for each n fails the n-th of them. Each run must end with a
// code the call allows, print the whole transcript, keep the old packed
// file (pack) and everything outside the target (unpack) as they were, and
// close every directory it opened; leaks are for the sanitizer run to find.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "Common.h"
#include "Decpack.h"
#include "FakeFileSystem.h"
#include "TestUtil.h"
#include "main.h"
#include "platform/FileSystem.h"
#include "platform/InstalledFileSystem.h"

// The allocation functions of the whole test binary, so that the countdown
// can fail an allocation of the code under test. Outside a sweep they only
// forward to malloc and free. GCC takes the free in a replaced delete for
// a mismatch with new once it inlines both.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  if (TFakeFileSystem::AllocationFails())
    throw std::bad_alloc();
  void* p = std::malloc(size ? size : 1);
  if (!p)
    throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) {
  return ::operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (TFakeFileSystem::AllocationFails())
    return nullptr;
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

// Keeps the transcript; its own growing is no allocation of the run.
class TSweepConsole : public TConsole {
 public:
  explicit TSweepConsole(TFakeFileSystem* fs) : fs_(fs) {}
  void Write(const std::string& text) override {
    TUncountedAllocations own(fs_);
    Text += text;
  }
  void Error(const std::string& text) override {
    TUncountedAllocations own(fs_);
    Errors += text;
  }
  std::string Text;
  std::string Errors;

 private:
  TFakeFileSystem* fs_;
};

// Everything the fake holds: path to contents, directories marked "/".
using TState = std::map<std::string, std::string>;

TState StateOf(const TFakeFileSystem& fs) {
  TState state;
  for (const std::string& path : fs.AllPaths())
    state[path] = fs.HasDir(path) ? "/" : fs.Contents(path);
  return state;
}

// The part of state below prefix (inside) or not below it (outside).
TState Part(const TState& state, const std::string& prefix, bool inside) {
  TState part;
  for (const auto& item : state) {
    bool below = item.first == prefix ||
                 item.first.compare(0, prefix.size() + 1, prefix + "/") == 0;
    if (below == inside)
      part.insert(item);
  }
  return part;
}

// The small tree both sweeps work on: three trunks, nested block names, a
// float table and an empty entry.
std::string SweepFile() {
  return PackedFile(
      {1.0f, -0.5f, 3.25f},
      TextSection({
          {{"w/p", "12", {{7, "abc"}, {3, ""}}}, {"solo", "4", {{2, "x\ny"}}}},
          {{"a/b/c", "9", {{-1, "deep"}}}},
          {{"z", "1", {{5, "five"}}}},
      }));
}

struct TRun {
  TDeclsResult Result;
  std::string Transcript;
  std::string FailedCall;  // empty when no call failed
  int OpenDirs;            // directory handles left open
  TState Before, After;
};

// One run of the front end on a fresh fake made by setup, failing the
// n-th call (none for 0); the number of calls goes to *calls.
TRun RunOnce(const std::function<void(TFakeFileSystem&)>& setup,
             const std::vector<std::string>& args, int64_t n, int64_t* calls) {
  TFakeFileSystem fs;
  setup(fs);
  TRun run;
  run.Before = StateOf(fs);
  TSweepConsole console(&fs);
  {
    TInstallFileSystem install(&fs);
    fs.FailAfter = n;
    fs.FaultCalls = 0;
    TFakeFileSystem::AllocationCounter = &fs;
    run.Result = RunDecls(args, "decls", console);
    TFakeFileSystem::AllocationCounter = nullptr;
  }
  *calls = fs.FaultCalls;
  run.Transcript = console.Text;
  run.FailedCall = fs.FailedCall;
  run.OpenDirs = fs.OpenDirs;
  run.After = StateOf(fs);
  return run;
}

// The operation of a failed call: its first word.
std::string OpOf(const std::string& failedCall) {
  return failedCall.substr(0, failedCall.find(' '));
}

bool WasOpenedBelow(const TFakeFileSystem& fs, const std::string& dir) {
  for (const std::string& path : fs.OpenedForRead)
    if (path.compare(0, dir.size() + 1, dir + "/") == 0)
      return true;
  return false;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The failures recorded so far in the running test.
int FailureCount() {
  return ::testing::UnitTest::GetInstance()
      ->current_test_info()
      ->result()
      ->total_part_count();
}

struct TSweepResult {
  int64_t Points = 0;   // calls that could be failed
  int64_t Covered = 0;  // of those, failed by a run that was checked
  std::map<std::string, int> ByOp;
};

// Fails every call in turn; check judges each run.
TSweepResult Sweep(const std::function<void(TFakeFileSystem&)>& setup,
                   const std::vector<std::string>& args,
                   const std::function<void(const TRun&)>& check) {
  TSweepResult sweep;
  int64_t total = 0;
  TRun clean = RunOnce(setup, args, 0, &total);
  EXPECT_RESULT(drOk, clean.Result) << "the run without faults";
  sweep.Points = total;
  for (int64_t n = 1; n <= total; ++n) {
    int64_t calls = 0;
    const int failuresBefore = FailureCount();
    TRun run = RunOnce(setup, args, n, &calls);
    SCOPED_TRACE("fault " + std::to_string(n) + " of " + std::to_string(total) +
                 ": " + run.FailedCall + " -> " + ResultName(run.Result));
    // The same run up to the failed call: it is reached every time.
    EXPECT_FALSE(run.FailedCall.empty());
    EXPECT_TRUE(EndsWith(run.Transcript, "\nKTHXBYE\n")) << run.Transcript;
    EXPECT_EQ(0, run.OpenDirs);
    check(run);
    if (!run.FailedCall.empty() && FailureCount() == failuresBefore) {
      ++sweep.Covered;
      ++sweep.ByOp[OpOf(run.FailedCall)];
    }
  }
  return sweep;
}

void Report(const char* what, const TSweepResult& sweep) {
  std::string ops;
  for (const auto& item : sweep.ByOp)
    ops += " " + item.first + "=" + std::to_string(item.second);
  printf("%s: fault points covered: %lld of %lld (%s )\n", what,
         static_cast<long long>(sweep.Covered),
         static_cast<long long>(sweep.Points), ops.c_str());
}

// Every operation of the file system, by path, relative to a handle or on
// an open file, can be the one the countdown fails: the first call of its
// kind fails as the system would, the next one succeeds.
TEST(FaultSweep, EveryOperationCanBeFailed) {
  using TFs = TFakeFileSystem;
  struct TRow {
    const char* Kind;
    // Calls the operation once; true when it succeeded.
    std::function<bool(TFs&, TDirHandle&)> Call;
  };
  const TRow rows[] = {
      {"Stat",
       [](TFs& fs, TDirHandle&) {
         return fs.Stat("/d/f") == TEntryKind::kFile;
       }},
      {"LinkStat",
       [](TFs& fs, TDirHandle&) {
         return fs.LinkStat("/d/f") == TEntryKind::kFile;
       }},
      {"ListDir",
       [](TFs& fs, TDirHandle&) {
         std::vector<TDirEntry> entries;
         return fs.ListDir("/d", &entries) && !entries.empty();
       }},
      {"MakeDir",
       [](TFs& fs, TDirHandle&) {
         return fs.MakeDir("/d/m") == TMakeDirResult::kMade &&
                fs.RemoveDir("/d/m");
       }},
      {"RemoveFile",
       [](TFs& fs, TDirHandle&) {
         fs.AddFile("/d/gone", "");
         return fs.RemoveFile("/d/gone");
       }},
      {"RemoveDir",
       [](TFs& fs, TDirHandle&) {
         fs.AddDir("/d/gone");
         return fs.RemoveDir("/d/gone");
       }},
      {"OpenRead",
       [](TFs& fs, TDirHandle&) { return fs.OpenRead("/d/f") != nullptr; }},
      {"OpenWrite",
       [](TFs& fs, TDirHandle&) {
         return fs.OpenWrite("/d/w", false) != nullptr;
       }},
      {"Rename",
       [](TFs& fs, TDirHandle&) {
         fs.AddFile("/d/from", "");
         return fs.Rename("/d/from", "/d/to");
       }},
      {"CanReplace",
       [](TFs& fs, TDirHandle&) { return fs.CanReplace("/d/f"); }},
      {"CurrentDir",
       [](TFs& fs, TDirHandle&) { return !fs.CurrentDir().empty(); }},
      {"RealPath",
       [](TFs& fs, TDirHandle&) { return !fs.RealPath("/d/f").empty(); }},
      {"PermissionsFor",
       [](TFs& fs, TDirHandle&) {
         int mode;
         return fs.PermissionsFor("/d/f", &mode);
       }},
      {"OpenDir",
       [](TFs& fs, TDirHandle&) { return fs.OpenDir("/d", false) != nullptr; }},
      {"OpenDirAt",
       [](TFs& fs, TDirHandle& d) {
         return fs.OpenDirAt(d, "sub") != nullptr;
       }},
      {"Identity",
       [](TFs& fs, TDirHandle& d) {
         return fs.Identity(d) != TFileIdentity();
       }},
      {"StatAt",
       [](TFs& fs, TDirHandle& d) {
         return fs.StatAt(d, "f", nullptr) == TEntryKind::kFile;
       }},
      {"ListDirAt",
       [](TFs& fs, TDirHandle& d) {
         std::vector<TDirEntry> entries;
         return fs.ListDirAt(d, &entries) && !entries.empty();
       }},
      {"MakeDirAt",
       [](TFs& fs, TDirHandle& d) {
         return fs.MakeDirAt(d, "m") == TMakeDirResult::kMade &&
                fs.RemoveDirAt(d, "m");
       }},
      {"RemoveFileAt",
       [](TFs& fs, TDirHandle& d) {
         fs.AddFile("/d/gone", "");
         return fs.RemoveFileAt(d, "gone");
       }},
      {"RemoveDirAt",
       [](TFs& fs, TDirHandle& d) {
         fs.AddDir("/d/gone");
         return fs.RemoveDirAt(d, "gone");
       }},
      {"OpenReadAt",
       [](TFs& fs, TDirHandle& d) { return fs.OpenReadAt(d, "f") != nullptr; }},
      {"OpenWriteAt",
       [](TFs& fs, TDirHandle& d) {
         return fs.OpenWriteAt(d, "w", false) != nullptr;
       }},
      {"RenameAt",
       [](TFs& fs, TDirHandle& d) {
         fs.AddFile("/d/from", "");
         return fs.RenameAt(d, "from", d, "to");
       }},
      {"ExchangeAt",
       [](TFs& fs, TDirHandle& d) { return fs.ExchangeAt(d, "f", d, "sub"); }},
      {"AccessOf",
       [](TFs& fs, TDirHandle& d) {
         TDirAccess access;
         return fs.AccessOf(d, &access);
       }},
      {"SetAccess",
       [](TFs& fs, TDirHandle& d) {
         TDirAccess access;
         access.Mode = 0700;
         return fs.SetAccess(d, access) && fs.Mode("/d") == 0700;
       }},
      {"FileIdentity",
       [](TFs& fs, TDirHandle& d) {
         return fs.OpenWriteAt(d, "w", false)->Identity() != TFileIdentity();
       }},
      {"Size",
       [](TFs& fs, TDirHandle& d) {
         return fs.OpenReadAt(d, "f")->Size() == 4;
       }},
      {"Read",
       [](TFs& fs, TDirHandle& d) {
         // A failed read moves half of what was asked, then nothing more.
         std::unique_ptr<TReadFile> file = fs.OpenReadAt(d, "f");
         char buffer[4];
         return file->Read(buffer, 4) == 4;
       }},
      {"Write",
       [](TFs& fs, TDirHandle& d) {
         std::unique_ptr<TWriteFile> file = fs.OpenWriteAt(d, "w", false);
         return file->Write("abcd", 4) == 4 && file->Write("e", 1) == 1;
       }},
      {"Sync",
       [](TFs& fs, TDirHandle& d) {
         return fs.OpenWriteAt(d, "w", false)->Sync();
       }},
      {"Close",
       [](TFs& fs, TDirHandle& d) {
         return fs.OpenWriteAt(d, "w", false)->Close();
       }},
      {"SetPermissions",
       [](TFs& fs, TDirHandle& d) {
         return fs.OpenWriteAt(d, "w", false)->SetPermissions(0640) &&
                fs.Mode("/d/w") == 0640;
       }},
      {"Allocate",
       [](TFs&, TDirHandle&) {
         try {
           std::string grown(100, 'x');
           return grown.size() == 100;
         } catch (const std::bad_alloc&) {
           return false;
         }
       }},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Kind);
    TFakeFileSystem fs;
    fs.AddFile("/d/f", "data");
    fs.AddDir("/d/sub");
    std::unique_ptr<TDirHandle> dir = fs.OpenDir("/d", false);
    ASSERT_TRUE(dir);
    fs.FailKind = row.Kind;
    fs.FailAfter = 1;
    fs.FaultCalls = 0;
    TFakeFileSystem::AllocationCounter = &fs;
    const bool first = row.Call(fs, *dir);
    const bool second = row.Call(fs, *dir);
    TFakeFileSystem::AllocationCounter = nullptr;
    EXPECT_FALSE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(row.Kind, OpOf(fs.FailedCall));
  }
  // A read and a write cut short leave half of what was asked moved.
  TFakeFileSystem fs;
  fs.AddFile("/d/f", "data");
  fs.FailKind = "Read";
  fs.FailAfter = 1;
  std::unique_ptr<TReadFile> file = fs.OpenRead("/d/f");
  char buffer[4];
  EXPECT_EQ(2, file->Read(buffer, 4));
  EXPECT_EQ(-1, file->Read(buffer, 2));
  fs.FailKind = "Write";
  fs.FaultCalls = 0;
  std::unique_ptr<TWriteFile> out = fs.OpenWrite("/d/w", false);
  EXPECT_EQ(2, out->Write("abcd", 4));
  EXPECT_EQ(-1, out->Write("cd", 2));
  EXPECT_EQ("ab", fs.Contents("/d/w"));
}

// The stage a run had reached: the last of stages its transcript shows
// (empty before the first).
std::string StageOf(const std::string& transcript,
                    const std::vector<std::string>& stages) {
  std::string stage;
  size_t at = 0;
  for (const std::string& line : stages) {
    size_t found = transcript.find(line, at);
    if (found == std::string::npos)
      break;
    stage = line;
    at = found;
  }
  return stage;
}

// What a failure of a call at a stage ends the run with. A run may also
// succeed (a sort does without the buffer it was refused, a look that
// fails is made again): the caller then checks that its work is complete.
// A failed call that no rule names must leave the run successful.
struct TRule {
  std::string Stage;
  std::string Call;  // the operation, as CallOf gives it
  std::set<TDeclsResult> Codes;
};

void ExpectAllowed(const std::vector<TRule>& rules, const std::string& stage,
                   const std::string& call, TDeclsResult result) {
  if (result == drOk)
    return;
  for (const TRule& rule : rules)
    if (rule.Stage == stage && rule.Call == call) {
      EXPECT_EQ(1u, rule.Codes.count(result))
          << "not a code a failed " << call << " gives at " << stage;
      return;
    }
  EXPECT_RESULT(drOk, result)
      << "a failed " << call << " at " << stage << " may not fail the run";
}

const std::vector<std::string> kUnpackStages = {
    "PLZ OPEN FILE", "IZ DIR", "Removing old files...", "Unpacking files..."};

const std::vector<TRule> kUnpackRules = {
    {"", "Allocate", {drOutOfMemory}},
    // Loading: the front end's look, then the loader's.
    {"PLZ OPEN FILE", "Stat", {drInputMissing, drFileNotFound}},
    {"PLZ OPEN FILE", "Allocate", {drUnpackerNoMemory, drOutOfMemory}},
    {"PLZ OPEN FILE", "OpenRead", {drOpenFailed}},
    {"PLZ OPEN FILE", "Size", {drOpenFailed}},
    {"PLZ OPEN FILE", "Read", {drReadFailed}},
    // Without the current directory there is no default target to make;
    // asked again for the safety check, a location that cannot be resolved
    // counts as unsafe to remove.
    {"IZ DIR", "CurrentDir", {drCreateDirFailed, drUnsafeTarget}},
    {"IZ DIR", "RealPath", {drUnsafeTarget}},
    {"IZ DIR", "Allocate", {drOutOfMemory}},
    // Removing the old tree where no new one can be made beside it (or,
    // once the new one is in place, after "Unpacking files..."): whatever
    // fails, the tree does not go away.
    {"Removing old files...", "OpenDir", {drDeleteFailed}},
    {"Removing old files...", "StatAt", {drDeleteFailed}},
    {"Removing old files...", "OpenDirAt", {drDeleteFailed}},
    {"Removing old files...", "Identity", {drDeleteFailed}},
    {"Removing old files...", "ListDirAt", {drDeleteFailed}},
    {"Removing old files...", "RemoveFileAt", {drDeleteFailed}},
    {"Removing old files...", "RemoveDirAt", {drDeleteFailed}},
    {"Removing old files...", "Allocate", {drOutOfMemory}},
    // Writing the new one.
    {"Unpacking files...", "MakeDir", {drCreateDirFailed}},
    {"Unpacking files...", "OpenDir", {drCreateDirFailed, drDeleteFailed}},
    {"Unpacking files...", "MakeDirAt", {drCreateDirFailed}},
    {"Unpacking files...", "OpenDirAt", {drCreateDirFailed, drDeleteFailed}},
    // The looks that tell the new tree, and the old one, by identity: what
    // cannot be told to be the run's own is neither put in place nor
    // removed.
    {"Unpacking files...", "StatAt", {drDeleteFailed, drWriteFailed}},
    // The old tree's permissions, which the new one takes.
    {"Unpacking files...", "SetAccess", {drCreateDirFailed}},
    {"Unpacking files...", "Identity", {drDeleteFailed}},
    {"Unpacking files...", "ListDirAt", {drDeleteFailed}},
    {"Unpacking files...", "RemoveFileAt", {drDeleteFailed}},
    {"Unpacking files...", "RemoveDirAt", {drDeleteFailed}},
    {"Unpacking files...", "LinkStat", {drDeleteFailed}},
    {"Unpacking files...", "OpenWriteAt", {drCreateFailed}},
    {"Unpacking files...", "Write", {drWriteFailed}},
    {"Unpacking files...", "Close", {drWriteFailed}},
    {"Unpacking files...", "Allocate", {drOutOfMemory}},
};

TEST(FaultSweep, UnpackEndsWithTheCodeOfTheFailedCall) {
  const std::string target = "/work/_in.decls";
  auto setup = [](TFakeFileSystem& fs) {
    fs.AddFile("/work/in.decls", SweepFile());
    fs.AddFile("/work/_in.decls/old/f", "old");
    fs.AddFile("/work/_in.decls/00/stale.txt", "stale");
    fs.AddFile("/work/keep/k", "k");
  };
  int64_t unused;
  const TState done = RunOnce(setup, {"u", "in.decls"}, 0, &unused).After;
  TSweepResult sweep = Sweep(setup, {"u", "in.decls"}, [&](const TRun& run) {
    const std::string stage = StageOf(run.Transcript, kUnpackStages);
    const std::string call = OpOf(run.FailedCall);
    ExpectAllowed(kUnpackRules, stage, call, run.Result);
    // The new tree is written beside the target and swapped in whole. Only
    // the removal of the old one, once it stands beside the new one, may
    // leave something there: the new tree is then complete, and the run
    // says what is left.
    const std::string beside = "/work/~decls0.new";
    if (!Part(run.After, beside, true).empty()) {
      EXPECT_TRUE(run.Result == drDeleteFailed || run.Result == drOutOfMemory)
          << ResultName(run.Result);
      EXPECT_EQ(Part(done, target, true), Part(run.After, target, true))
          << "the new tree is in place";
      EXPECT_EQ(Part(run.Before, target, false),
                Part(Part(run.After, target, false), beside, false))
          << "nothing else outside the target changes";
      return;
    }
    EXPECT_EQ(Part(run.Before, target, false), Part(run.After, target, false))
        << "nothing outside the target changes";
    if (run.Result != drOk)
      return;
    if (run.FailedCall == "Stat " + target ||
        run.FailedCall == "StatAt " + target) {
      // A look at the old tree that fails finds none: the new tree is
      // written whole over what stays of the old one.
      for (const auto& item : run.After) {
        const TState& from = done.count(item.first) ? done : run.Before;
        EXPECT_EQ(from.count(item.first) ? from.at(item.first) : "(none)",
                  item.second)
            << item.first;
      }
      for (const auto& item : done)
        EXPECT_EQ(1u, run.After.count(item.first)) << item.first;
    } else {
      EXPECT_EQ(done, run.After) << "a run that succeeds is complete";
    }
  });
  Report("unpack", sweep);
  EXPECT_EQ(sweep.Points, sweep.Covered);
}

const std::vector<std::string> kPackStages = {
    "IZ FILE", "PLZ OPEN DIR", "Assembling chucks into memory...",
    "Writing packed file..."};

const std::vector<TRule> kPackRules = {
    {"", "Allocate", {drOutOfMemory}},
    {"IZ FILE", "CanReplace", {drDeleteFailed}},
    {"IZ FILE", "Allocate", {drOutOfMemory}},
    // The tree's name is made absolute against the current directory.
    {"PLZ OPEN DIR", "CurrentDir", {drDirNotFound}},
    {"PLZ OPEN DIR", "Stat", {drDirNotFound}},
    {"PLZ OPEN DIR", "Allocate", {drOutOfMemory}},
    // Assembling: the tree, a trunk or a block directory that cannot be
    // opened is not found; anything else that cannot be opened, listed or
    // read is a read failure.
    {"Assembling chucks into memory...", "OpenDir", {drDirNotFound}},
    {"Assembling chucks into memory...",
     "OpenDirAt trunk or block",
     {drDirNotFound}},
    {"Assembling chucks into memory...", "OpenDirAt below", {drReadFailed}},
    {"Assembling chucks into memory...", "ListDirAt", {drReadFailed}},
    {"Assembling chucks into memory...", "OpenReadAt", {drReadFailed}},
    {"Assembling chucks into memory...", "Size", {drReadFailed}},
    {"Assembling chucks into memory...", "Read", {drReadFailed}},
    {"Assembling chucks into memory...", "Allocate", {drOutOfMemory}},
    // The whole-file reader reports memory it cannot have as a file it
    // cannot read.
    {"Assembling chucks into memory...",
     "Allocate for the float file",
     {drReadFailed}},
    // Writing: into a temporary file that replaces the old one at the end.
    {"Writing packed file...", "CanReplace", {drDeleteFailed}},
    // The permission bits the new file is to have, and giving them to it.
    {"Writing packed file...", "PermissionsFor", {drCreateFailed}},
    {"Writing packed file...", "SetPermissions", {drCreateFailed}},
    {"Writing packed file...", "OpenWrite", {drCreateFailed}},
    {"Writing packed file...", "Write", {drWriteFailed}},
    {"Writing packed file...", "Sync", {drWriteFailed}},
    {"Writing packed file...", "Close", {drWriteFailed}},
    {"Writing packed file...", "Rename", {drDeleteFailed}},
    // The temporary file by its identity: made, and looked at before the
    // rename.
    {"Writing packed file...", "FileIdentity", {drCreateFailed}},
    {"Writing packed file...", "OpenDir", {drWriteFailed}},
    {"Writing packed file...", "StatAt", {drWriteFailed}},
    {"Writing packed file...", "Allocate", {drOutOfMemory}},
};

// The call of a pack's failure as the rules name it: directory opens by
// their depth below the tree, and the float file's read buffer apart.
std::string PackCallOf(const std::string& failedCall) {
  std::string op = OpOf(failedCall);
  const std::string tree = "OpenDirAt /work/tree/";
  if (op == "OpenDirAt" && failedCall.compare(0, tree.size(), tree) == 0) {
    std::string below = failedCall.substr(tree.size());
    return std::count(below.begin(), below.end(), '/') <= 1
               ? "OpenDirAt trunk or block"
               : "OpenDirAt below";
  }
  if (op == "Allocate" &&
      failedCall == "Allocate after Size /work/tree/_floats.txt")
    return "Allocate for the float file";
  return op;
}

TEST(FaultSweep, PackEndsWithTheCodeOfTheFailedCallAndKeepsTheOldFile) {
  auto setup = [](TFakeFileSystem& fs) {
    fs.AddFile("/work/in.decls", SweepFile());
    fs.AddFile("/work/out.decls", "old packed bytes");
    TDeclsResult unpacked;
    {
      TInstallFileSystem install(&fs);
      TStringConsole quiet;
      unpacked = RunDecls({"u", "in.decls", "tree"}, "decls", quiet);
    }
    ASSERT_RESULT(drOk, unpacked);
    fs.RemoveFile("/work/in.decls");
  };
  TSweepResult sweep =
      Sweep(setup, {"p", "out.decls", "tree"}, [&](const TRun& run) {
        TState expected = run.Before;
        if (run.Result == drOk)
          expected["/work/out.decls"] = SweepFile();
        EXPECT_EQ(expected, run.After)
            << "the old file kept, no temporary file left";
        ExpectAllowed(kPackRules, StageOf(run.Transcript, kPackStages),
                      PackCallOf(run.FailedCall), run.Result);
      });
  Report("pack", sweep);
  EXPECT_EQ(sweep.Points, sweep.Covered);
}

// Found by the sweep: the three faults below once ended a run wrongly.

// An allocation that fails in the front end or an engine ends the run with
// drOutOfMemory and its last line; it used to leave RunDecls as an
// exception.
TEST(FaultSweepFindings, AFailedAllocationEndsTheRunWithItsCode) {
  for (const char* command : {"u", "p"}) {
    SCOPED_TRACE(command);
    TFakeFileSystem fs;
    fs.AddFile("/work/in.decls", SweepFile());
    fs.AddDir("/work/_in.decls");
    TSweepConsole console(&fs);
    const std::vector<std::string> args = {command, "in.decls"};
    TInstallFileSystem install(&fs);
    fs.FailKind = "Allocate";
    fs.FailAfter = 1;
    TFakeFileSystem::AllocationCounter = &fs;
    TDeclsResult result = RunDecls(args, "decls", console);
    TFakeFileSystem::AllocationCounter = nullptr;
    EXPECT_RESULT(drOutOfMemory, result);
    EXPECT_TRUE(EndsWith(console.Text, "\nKTHXBYE\n")) << console.Text;
  }
}

// When the system cannot tell the current directory, a relative name has
// no absolute form: the run fails instead of taking the same name below
// the root, which is another directory.
TEST(FaultSweepFindings, WithoutTheCurrentDirectoryNothingBelowTheRootIsUsed) {
  struct TRow {
    std::vector<std::string> Args;
    TDeclsResult Expected;
  } const rows[] = {
      {{"u", "/work/in.decls"}, drCreateDirFailed},
      {{"u", "/work/in.decls", "out"}, drCreateDirFailed},
      {{"p", "/work/out.decls", "tree"}, drDirNotFound},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Args.back());
    TFakeFileSystem fs;
    fs.AddFile("/work/in.decls", SweepFile());
    fs.AddFile("/tree/00/[001]x_(1)/000001_00000001.txt", "!");
    const TState before = StateOf(fs);
    TInstallFileSystem install(&fs);
    fs.FailKind = "CurrentDir";
    fs.FailAfter = 1;
    TStringConsole console;
    EXPECT_RESULT(row.Expected, RunDecls(row.Args, "decls", console));
    EXPECT_EQ(before, StateOf(fs));
    EXPECT_FALSE(WasOpenedBelow(fs, "/tree"));
  }
}

// A float file is read before it is examined: a look that fails can no
// longer drop the float table from a pack that succeeds.
TEST(FaultSweepFindings, AFloatFileIsNotPassedOverWhenALookFails) {
  struct TRow {
    const char* Kind;
    TDeclsResult Expected;
    uint32_t Floats;
  } const rows[] = {
      {"StatAt", drOk, 3},
      {"OpenReadAt", drReadFailed, 0},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Kind);
    TFakeFileSystem fs;
    fs.AddFile("/t/_floats.txt", "1.000000\r\n2.000000\r\n3.000000\r\n");
    fs.AddFile("/t/00/[001]x_(1)/000001_00000001.txt", "!");
    TInstallFileSystem install(&fs);
    fs.FailKind = row.Kind;
    fs.FailAfter = 1;
    TDeclsPacker packer;
    EXPECT_RESULT(row.Expected, packer.Assemble("/t"));
    EXPECT_EQ(row.Floats, packer.FloatCount);
  }
}

}  // namespace
