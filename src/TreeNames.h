// An unpacked tree read by its names alone: the trunks, blocks and entries
// that pack would gather from it, with the identity each one has (trunk
// place, block name and id, entry number and repeats), found by listing
// its directories and never opening an entry file. The names are judged
// by the rules pack's gathering judges them by (BlockNames.h): the trunk
// directories by their numbers, the block directories by their bracketed
// indexes, the name and id by the last name of the block's walk that
// carries one, the entries by their numbers and their order, so that
// what comes back is what Assemble would give, contents aside.
//
// Anything pack would refuse, or that could not be listed, is not judged
// here: the reading then says it does not know, and the caller assembles
// the tree to find out exactly why.

#ifndef DECLS_TREENAMES_H_
#define DECLS_TREENAMES_H_

#include <cstdint>
#include <string>
#include <vector>

// An entry file of a block.
struct TNamedEntry {
  int32_t Number = 0;
  uint64_t Repeats = 0;  // earlier entries of the block with this number
  std::string File;      // below the block directory, the platform's
                         // separator between the parts
};

// A block directory of a trunk.
struct TNamedBlock {
  std::string Dir;  // below the tree: the trunk's directory, the block's
  int32_t Index = 0;  // the bracketed number of its directory
  std::string Name;   // as pack writes it, '/' between the parts
  int32_t Id = -1;
  // In the order pack writes them: descending by number, the entries of
  // one number in their order.
  std::vector<TNamedEntry> Entries;
};

// A trunk directory, with its blocks in the order pack takes them.
struct TNamedTrunk {
  int32_t Number = 0;
  std::string Dir;  // its own name
  std::vector<TNamedBlock> Blocks;
};

// Reads the tree dir by its names into *trunks, in the order pack writes
// them, trunks without blocks among them. True when every name was judged;
// false when pack would refuse the tree (a trunk number below 0, a file
// without an entry number, a block name the packed format cannot carry, a
// block directory without entry files, a tree without blocks), when a
// directory could not be listed or entered, or when memory ran out: the
// tree is then to be assembled. The block directories are walked side by
// side on WorkerThreads() workers, as the limit of open files allows.
bool ReadTreeNames(const std::string& dir, std::vector<TNamedTrunk>* trunks);

#endif  // DECLS_TREENAMES_H_
