// Listing the subdirectories of an open directory, in the same order on
// every platform, never through a link.

#include <algorithm>

#include "Common.h"
#include "CommonParts.h"
#include "platform/FileSystem.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Paths.h"
#include "platform/Strings.h"

// An entry of kind kOther is decided by faSysFile alone, even when hidden. Others pass unless they
// have a trait that attrs lacks, so a hidden directory needs both faHidden and faDirectory.
bool Admitted(const TDirEntry& entry, int attrs) {
  if (entry.Kind == TEntryKind::kOther)
    return (attrs & faSysFile) != 0;
  if (entry.Hidden && !(attrs & faHidden))
    return false;
  if (entry.Kind == TEntryKind::kDirectory && !(attrs & faDirectory))
    return false;
  return true;
}

bool SortedEntries(TDirHandle& dir, std::vector<TDirEntry>* entries) {
  if (!FileSystem()->ListDirAt(dir, entries))
    return false;
  std::sort(entries->begin(), entries->end(),
            [](const TDirEntry& a, const TDirEntry& b) {
              return CompareNames(a.Name, b.Name) < 0;
            });
  return true;
}

// Depth first, each directory added before those below it. prefix goes in front of the names as it
// is, so it must be empty or end in kPathDelim.
TDeclsResult ListDirectoriesAt(TDirHandle& dir, const std::string& prefix,
                               bool recurse, TStringList* list,
                               std::vector<TDirEntry>* passed) {
  std::vector<TDirEntry> entries;
  if (!SortedEntries(dir, &entries))
    return drReadFailed;
  for (const TDirEntry& entry : entries) {
    // Gathered before the filter below skips them. The recursive call does not hand passed on, so
    // it gets entries of this directory only.
    if (passed && entry.Kind == TEntryKind::kOther)
      passed->push_back(entry);
    if (entry.Kind != TEntryKind::kDirectory || !Admitted(entry, kListAll))
      continue;
    std::string path = prefix + entry.Name;
    list->Add(path, static_cast<int>(entry.Kind));
    if (recurse) {
      std::unique_ptr<TDirHandle> sub =
          FileSystem()->OpenDirAt(dir, entry.Name);
      // One subdirectory that does not open ends the whole listing; list keeps the paths added so
      // far.
      if (!sub)
        return drReadFailed;
      TDeclsResult r = ListDirectoriesAt(*sub, path + kPathDelim, true, list);
      if (r != drOk)
        return r;
    }
  }
  return drOk;
}
