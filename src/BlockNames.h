// The rules that sort the names of a block directory's tree: which name
// carries the block's id, which file carries an entry number, which names
// unpack gives entry files, and which block names the packed format can
// carry.

#ifndef DECLS_BLOCKNAMES_H_
#define DECLS_BLOCKNAMES_H_

#include <cstddef>
#include <cstdint>
#include <string>

// The own name of a directory path, with or without a trailing separator.
std::string OwnName(const std::string& dir);

// The id candidate of a name: the text between its last "_(" and the first
// ")" after it, when at least one byte stands between them, handed out as
// the span of name from *begin for *length bytes. *at receives the
// position of that "_(" (npos when the name is taken whole) and *closing
// the position of the ")".
void IdCandidateSpan(const std::string& name, size_t* begin, size_t* length,
                     size_t* at, size_t* closing);
// The same candidate as a string.
std::string IdCandidate(const std::string& name, size_t* at, size_t* closing);

// The id a name carries: its candidate, when that converts to a number.
bool CarriesId(const std::string& name, int32_t* id, bool* fromSuffix);

// The entry number of an entry file: the name's text before its first "_".
// False (and *number 0) when there is no "_" or that text is no number.
bool EntryNumber(const std::string& name, int32_t* number);

// A block directory's own name without everything up to its first "]":
// the first part of the block name.
std::string BlockHead(const std::string& ownName);

// The name of the block in the directory blockPath whose id stands on the
// path relative below it: the block's head, then that path, cut before the
// "_(" its id came from when fromSuffix is set (a plain number directory
// gives nothing of it), with '/' between its parts.
std::string BlockNameFrom(const std::string& blockPath,
                          const std::string& relative, bool fromSuffix);

// Whether a block name found in the tree goes into a packed file and comes
// back from it as the same directories: a LF or CR would end the name line
// early, and unpack refuses a name with a ".." part. Unpack puts the
// bracketed index in front of the name and the id suffix after it, and so
// does this test, so that the first and last part count exactly as there.
bool PackedFormatCarries(const std::string& name);

#endif  // DECLS_BLOCKNAMES_H_
