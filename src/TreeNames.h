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
  std::string Dir;    // below the tree: the trunk's directory, the block's
  int32_t Index = 0;  // the bracketed number of its directory
  std::string Name;   // as pack writes it, '/' between the parts
  int32_t Id = -1;
  bool Walked = false;  // Name, Id and Entries are known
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

// Lists the tree dir into *trunks, in the order pack writes them, trunks
// without blocks among them: the trunk directories and their block
// directories, none of them walked yet. True when pack would take every
// name listed; false when it would refuse the tree (a trunk number below
// 0, a block number it does not read, a tree without blocks), when a
// directory could not be listed or entered, or when memory ran out: the
// tree is then to be assembled.
bool ReadTreeNames(const std::string& dir, std::vector<TNamedTrunk>* trunks);

// The first parts a walk of block can give its name: its directory's own
// name after the bracket, with and without the id that ends it ('/' between
// parts, where a name holds a '\\' on a system that has '/' alone). A
// block's name is one of them, or begins with one and a '/'.
std::vector<std::string> NameHeads(const TNamedBlock& block);

// Walks the block directories blocks of the tree dir (from ReadTreeNames),
// side by side on WorkerThreads() workers as the limit of open files
// allows: each gets its name, id and entries, and Walked set. False when
// pack would refuse one of them (a file without an entry number, a block
// name the packed format cannot carry, no entry files), when a directory
// could not be listed or entered, or when memory ran out.
bool ReadBlockNames(const std::string& dir,
                    const std::vector<TNamedBlock*>& blocks);

#endif  // DECLS_TREENAMES_H_
