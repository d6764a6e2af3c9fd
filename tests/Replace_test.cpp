// Replacing a tree and a packed file on the real file system, where only
// the system shows what happens: a tree on a mount point of its own, a tree
// in a directory its owner may not write, a tree kept private, and another
// process that moves the names the run made while it runs.

#include <gtest/gtest.h>

#ifndef _WIN32

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Common.h"
#include "TestUtil.h"
#include "platform/FileTree.h"

namespace {

constexpr int kOk = 1, kWriteFailed = 35;

// A packed file of trunks trunks, each of one block of two entries: large
// enough that a run takes a while, so that another process can act in it.
// cut bytes are cut from its end, so that the run fails at its end.
std::string Packed(int trunks, size_t cut = 0) {
  std::vector<TTestTrunk> all;
  for (int t = 0; t < trunks; ++t)
    all.push_back({TTestBlock{"b/c", "1", {{1, "one"}, {2, "two"}}}});
  std::string bytes = PackedFile({1.5f}, TextSection(all));
  return bytes.substr(0, bytes.size() - cut);
}

// A tree of the user's: a few files, to be kept or replaced whole.
void MakeUserTree(const std::string& root, int files) {
  ASSERT_TRUE(ForceDirectories(root + "/sub"));
  for (int f = 0; f < files; ++f)
    WriteBytes(root + "/sub/f" + std::to_string(f),
               "mine " + std::to_string(f));
}

struct stat LinkStatOf(const std::string& path) {
  struct stat st;
  memset(&st, 0, sizeof st);
  lstat(path.c_str(), &st);
  return st;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path) {
  return S_ISREG(LinkStatOf(path).st_mode);
}

bool IsDir(const std::string& path) {
  return S_ISDIR(LinkStatOf(path).st_mode);
}

// A tree on a mount point of its own cannot be renamed away: it is emptied
// and written into, and stays the mount point, with its mode, from the
// first unpack into the empty mount on.
TEST(ReplaceTree, OnAMountPointTheTreeIsEmptiedAndKept) {
  if (geteuid() != 0)
    GTEST_SKIP() << "mounting a tmpfs needs root";
  TTempDir tmp;
  const std::string tree = tmp / "tree";
  ASSERT_TRUE(ForceDirectories(tree));
  TScopedMount tmpfs(tree, "4m");
  if (!tmpfs.Refused().empty())
    GTEST_SKIP() << "a tmpfs cannot be mounted here: " << tmpfs.Refused();
  ASSERT_EQ(0, chmod(tree.c_str(), 0700));
  WriteBytes(tmp / "in.decls", Packed(3));
  ASSERT_EQ(kOk, RunProgram({"u", "in.decls", "ref"}, tmp.Path()).Status);
  const std::vector<std::string> want = Snapshot(tmp / "ref");
  for (const char* round : {"into the empty mount", "over the last tree"}) {
    SCOPED_TRACE(round);
    WriteBytes(tree + "/stale.txt", "a file of the old tree");
    TRunResult run = RunProgram({"u", "in.decls", "tree"}, tmp.Path());
    EXPECT_EQ(kOk, run.Status) << run.Output << run.Errors;
    EXPECT_EQ(want, Snapshot(tree));
    EXPECT_NE(LinkStatOf(tmp.Path()).st_dev, LinkStatOf(tree).st_dev)
        << "still the mount point";
    EXPECT_EQ(0700u, LinkStatOf(tree).st_mode & 07777);
    EXPECT_EQ((std::vector<std::string>{"in.decls", "ref/", "tree/"}),
              TopNames(tmp.Path()));
  }
}

// A user's tree in a directory of root's: nothing can be made beside it,
// and it cannot be removed itself; it is emptied and written into, once
// the whole packed file is found sound.
TEST(ReplaceTree, UnderADirectoryItsOwnerMayNotWriteTheTreeIsEmptiedAndKept) {
  if (geteuid() != 0)
    GTEST_SKIP() << "a tree of another user under root's directory, and a "
                    "run as that user, need root";
  const struct passwd* nobody = getpwnam("nobody");
  if (!nobody)
    GTEST_SKIP() << "there is no user nobody to run as";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  TTempDir tmp;
  ASSERT_EQ(0, chmod(tmp.Path().c_str(), 0755));
  const std::string tree = tmp / "tree";
  MakeUserTree(tree, 5);
  for (const std::string& path : TreeListing(tree))
    ASSERT_EQ(0, lchown((tree + "/" + path).c_str(), uid, gid)) << path;
  ASSERT_EQ(0, lchown(tree.c_str(), uid, gid));
  WriteBytes(tmp / "in.decls", Packed(3));
  WriteBytes(tmp / "bad.decls", Packed(3, 4));
  ASSERT_EQ(kOk, RunProgram({"u", "in.decls", "ref"}, tmp.Path()).Status);
  auto asNobody = [uid, gid] {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
      _exit(127);
  };
  // A packed file that is not sound costs the tree nothing.
  const std::vector<std::string> old = Snapshot(tree);
  TRunResult bad =
      RunProgramWith({"u", "bad.decls", "tree"}, tmp.Path(), asNobody);
  EXPECT_NE(kOk, bad.Status) << bad.Output;
  EXPECT_NE(127, bad.Status) << "the run could not become nobody";
  EXPECT_EQ(old, Snapshot(tree));
  TRunResult run =
      RunProgramWith({"u", "in.decls", "tree"}, tmp.Path(), asNobody);
  EXPECT_EQ(kOk, run.Status) << run.Output << run.Errors;
  EXPECT_EQ(Snapshot(tmp / "ref"), Snapshot(tree));
  EXPECT_EQ(uid, LinkStatOf(tree).st_uid);
  EXPECT_EQ(
      (std::vector<std::string>{"bad.decls", "in.decls", "ref/", "tree/"}),
      TopNames(tmp.Path()));
}

// The new tree takes the old top directory's permission bits, and its
// owner where the run may give it; the directories below follow the umask.
TEST(ReplaceTree, APrivateTreeStaysPrivate) {
  TTempDir tmp;
  const std::string tree = tmp / "tree";
  MakeUserTree(tree, 2);
  ASSERT_EQ(0, chmod(tree.c_str(), 0700));
  const struct passwd* nobody = getpwnam("nobody");
  const bool giveAway = geteuid() == 0 && nobody;
  if (giveAway) {
    ASSERT_EQ(0, chown(tree.c_str(), nobody->pw_uid, nobody->pw_gid));
  }
  const struct stat before = LinkStatOf(tree);
  WriteBytes(tmp / "in.decls", Packed(2));
  const mode_t mask = umask(022);
  umask(mask);
  TRunResult run = RunProgram({"u", "in.decls", "tree"}, tmp.Path());
  ASSERT_EQ(kOk, run.Status) << run.Output << run.Errors;
  const struct stat after = LinkStatOf(tree);
  EXPECT_NE(before.st_ino, after.st_ino) << "a new tree";
  EXPECT_EQ(0700u, after.st_mode & 07777);
  EXPECT_EQ(before.st_uid, after.st_uid);
  EXPECT_EQ(before.st_gid, after.st_gid);
  EXPECT_EQ(0777u & ~mask, LinkStatOf(tree + "/00").st_mode & 07777);
}

// The child of a race test: once what is at watched is of the kind wanted,
// act() runs once and the child ends; it ends too once done exists (the
// run is over).
TSwapper OnceItIsThere(const std::string& watched, mode_t wanted,
                       const std::string& done,
                       const std::function<void()>& act) {
  return TSwapper(
      [=](int) {
        struct stat st;
        if (lstat(watched.c_str(), &st) == 0 &&
            (st.st_mode & S_IFMT) == wanted) {
          act();
          _exit(0);
        }
        if (access(done.c_str(), F_OK) == 0)
          _exit(0);
      },
      60.0, 1 << 30);
}

// Swaps the entries a and b in one step; false where the system cannot.
bool Exchange(const std::string& a, const std::string& b) {
#ifdef RENAME_EXCHANGE
  return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) ==
         0;
#else
  (void)a;
  (void)b;
  return false;
#endif
}

bool CanExchange() {
  TTempDir tmp;
  WriteBytes(tmp / "a", "a");
  WriteBytes(tmp / "b", "b");
  return Exchange(tmp / "a", tmp / "b");
}

// Runs attempt in a new temporary directory until it says that the other
// process acted while the run went on (it checks what holds however the
// race goes on every try): on a loaded machine the run may now and then
// be done before the other process is scheduled at all. Fails when the
// race is lost every time.
void RunUntilTheRaceIsWon(
    const std::function<bool(const TTempDir& tmp)>& attempt) {
  constexpr int kTries = 8;
  for (int tried = 1; tried <= kTries; ++tried) {
    TTempDir tmp;
    if (attempt(tmp))
      return;
    if (::testing::Test::HasFailure())
      return;
  }
  ADD_FAILURE() << "the other process never acted while the run went on, in "
                << kTries << " tries";
}

// While the unpack writes, another process puts a link to a directory of
// the user's under the new tree's name: the link is never put in the
// target's place, the old tree stays, and the run says it failed.
TEST(ReplaceRace, TheNewTreeSwappedForALinkIsNotPutInPlace) {
  if (!CanExchange())
    GTEST_SKIP() << "the system cannot swap two names in one step";
  RunUntilTheRaceIsWon([](const TTempDir& tmp) {
    MakeUserTree(tmp / "tree", 3);
    MakeUserTree(tmp / "victim", 20);
    const std::vector<std::string> old = Snapshot(tmp / "tree");
    const std::vector<std::string> victim = Snapshot(tmp / "victim");
    WriteBytes(tmp / "in.decls", Packed(500));
    EXPECT_EQ(0, symlink((tmp / "victim").c_str(), (tmp / "link").c_str()));
    TSwapper swapper =
        OnceItIsThere(tmp / "~decls0.new", S_IFDIR, tmp / "done",
                      [&] { Exchange(tmp / "link", tmp / "~decls0.new"); });
    TRunResult run = RunProgram({"u", "in.decls", "tree"}, tmp.Path());
    WriteBytes(tmp / "done", "");
    swapper.Stop();
    // However the race went, the link is never put in the target's place
    // and what it leads to is untouched.
    EXPECT_TRUE(IsDir(tmp / "tree"));
    EXPECT_EQ(victim, Snapshot(tmp / "victim"));
    if (run.Status == kOk)
      return false;  // the run was done before the link came
    EXPECT_EQ(kWriteFailed, run.Status) << run.Output << run.Errors;
    EXPECT_NE(std::string::npos, run.Errors.find("~decls0.new")) << run.Errors;
    EXPECT_EQ(old, Snapshot(tmp / "tree"));
    // The link is left as it is, and so is the tree the run wrote.
    EXPECT_FALSE(IsDir(tmp / "~decls0.new"));
    EXPECT_TRUE(IsDir(tmp / "link"));
    return true;
  });
}

// A run that fails after another process has put a user's directory under
// the new tree's name removes none of it.
TEST(ReplaceRace, AFailedRunRemovesNoDirectoryPutUnderItsName) {
  if (!CanExchange())
    GTEST_SKIP() << "the system cannot swap two names in one step";
  RunUntilTheRaceIsWon([](const TTempDir& tmp) {
    MakeUserTree(tmp / "precious", 20);
    const std::vector<std::string> precious = Snapshot(tmp / "precious");
    WriteBytes(tmp / "bad.decls", Packed(500, 4));
    TSwapper swapper =
        OnceItIsThere(tmp / "~decls0.new", S_IFDIR, tmp / "done",
                      [&] { Exchange(tmp / "precious", tmp / "~decls0.new"); });
    TRunResult run = RunProgram({"u", "bad.decls", "tree"}, tmp.Path());
    WriteBytes(tmp / "done", "");
    swapper.Stop();
    EXPECT_NE(kOk, run.Status) << run.Output;
    EXPECT_FALSE(IsDir(tmp / "tree"));
    if (!IsDir(tmp / "~decls0.new")) {
      // The run had taken back what it made before the swap came.
      EXPECT_EQ(precious, Snapshot(tmp / "precious"));
      return false;
    }
    EXPECT_EQ(precious, Snapshot(tmp / "~decls0.new"));
    return true;
  });
}

// The parent of the tree renamed while the run writes: the run goes on in
// the directory it began in, wherever that is now.
TEST(ReplaceRace, TheTreeIsReplacedInItsParentRenamedMeanwhile) {
  RunUntilTheRaceIsWon([](const TTempDir& tmp) {
    const std::string work = tmp / "work";
    MakeUserTree(work + "/tree", 3);
    WriteBytes(tmp / "in.decls", Packed(500));
    EXPECT_EQ(kOk, RunProgram({"u", "in.decls", "ref"}, tmp.Path()).Status);
    TSwapper swapper =
        OnceItIsThere(work + "/~decls0.new", S_IFDIR, tmp / "done",
                      [&] { rename(work.c_str(), (tmp / "moved").c_str()); });
    TRunResult run = RunProgram({"u", "in.decls", "work/tree"}, tmp.Path());
    WriteBytes(tmp / "done", "");
    swapper.Stop();
    EXPECT_EQ(kOk, run.Status) << run.Output << run.Errors;
    if (!IsDir(tmp / "moved"))
      return false;  // the parent was not renamed in time
    EXPECT_EQ(Snapshot(tmp / "ref"), Snapshot(tmp / "moved/tree"));
    EXPECT_EQ((std::vector<std::string>{"tree/"}), TopNames(tmp / "moved"));
    return true;
  });
}

// While the pack writes, another process puts a link to a file of the
// user's under the temporary file's name: the link is neither put in the
// output's place nor followed, and the old output stays.
TEST(ReplaceRace, PacksTemporaryFileSwappedForALinkIsNotPutInPlace) {
  TTempDir tmp;
  const std::string block = tmp / "tree/00/[001]big_(1)";
  ASSERT_TRUE(ForceDirectories(block));
  WriteBytes(block + "/000001_x.txt", std::string(32 << 20, 'x'));
  WriteBytes(tmp / "out.decls", "old packed bytes");
  WriteBytes(tmp / "victim", "VICTIM");
  ASSERT_EQ(0, symlink((tmp / "victim").c_str(), (tmp / "link").c_str()));
  TSwapper swapper = OnceItIsThere(
      tmp / "~decls0.tmp", S_IFREG, tmp / "done",
      [&] { rename((tmp / "link").c_str(), (tmp / "~decls0.tmp").c_str()); });
  TRunResult run = RunProgram({"p", "out.decls", "tree"}, tmp.Path());
  WriteBytes(tmp / "done", "");
  EXPECT_TRUE(swapper.Stop());
  if (Exists(tmp / "link"))
    GTEST_SKIP() << "the pack was done before the link could be put in";
  EXPECT_EQ(kWriteFailed, run.Status) << run.Output << run.Errors;
  EXPECT_NE(std::string::npos, run.Errors.find("~decls0.tmp")) << run.Errors;
  EXPECT_TRUE(IsRegularFile(tmp / "out.decls"));
  EXPECT_EQ("old packed bytes", ReadBytes(tmp / "out.decls"));
  EXPECT_EQ("VICTIM", ReadBytes(tmp / "victim"));
}

}  // namespace

#endif  // _WIN32
