/*
 * Stateless parsing of names by position, with the numbers converted by TryStrToInt. LastIdOpening
 * decides where an id suffix starts, both when an id is read and when BlockNameFrom cuts it off,
 * so the two must keep sharing it. The scans for "_(" and "]" step by whole characters.
 */
#include "BlockNames.h"

#include <cstdint>
#include <cstdio>

#include "Common.h"
#include "platform/Paths.h"
#include "platform/Strings.h"

namespace {

// The position of the last "_(" of name whose "_" begins a character of
// the name's code page (a trail byte may be '_'), or npos.
size_t LastIdOpening(const std::string& name) {
  const TNameChars chars = NameChars();
  size_t last = std::string::npos;
  // Written as i + 1 < size() because size() - 1 would wrap around for an empty name.
  for (size_t i = 0; i + 1 < name.size(); i = chars.Next(name, i))
    if (name[i] == '_' && name[i + 1] == '(')
      last = i;
  return last;
}

}  // namespace

std::string OwnName(const std::string& dir) {
  return ExtractNameExt(ExcludeTrailingPathDelimiter(dir));
}

void IdCandidateSpan(const std::string& name, size_t* begin, size_t* length,
                     size_t* at, size_t* closing) {
  *at = std::string::npos;
  *begin = 0;
  *length = name.size();
  const size_t open = LastIdOpening(name);
  if (open == std::string::npos)
    return;
  size_t close = name.find(')', open + 2);
  // No earlier "_(" is tried: "a_(5)_()" is taken whole.
  if (close == std::string::npos || close == open + 2)
    return;
  *at = open;
  *closing = close;
  *begin = open + 2;
  *length = close - open - 2;
}

std::string IdCandidate(const std::string& name, size_t* at, size_t* closing) {
  size_t begin, length;
  IdCandidateSpan(name, &begin, &length, at, closing);
  return name.substr(begin, length);
}

bool CarriesId(const std::string& name, int32_t* id, bool* fromSuffix) {
  size_t begin, length, at, closing;
  IdCandidateSpan(name, &begin, &length, &at, &closing);
  // "x_(12)" converts the 2 bytes from offset 3 and sets fromSuffix; "12" converts whole and
  // clears it.
  if (!TryStrToInt(name.data() + begin, length, id))
    return false;
  *fromSuffix = at != std::string::npos;
  return true;
}

bool EntryNumber(const std::string& name, int32_t* number) {
  *number = 0;
  size_t cut = name.find('_');
  return cut != std::string::npos && TryStrToInt(name.data(), cut, number);
}

std::string BlockHead(const std::string& ownName) {
  const TNameChars chars = NameChars();
  for (size_t i = 0; i < ownName.size(); i = chars.Next(ownName, i))
    if (ownName[i] == ']')
      return ownName.substr(i + 1);
  return ownName;
}

bool PackedFormatCarries(const std::string& name) {
  // "a/../b" is refused, but ".." alone passes, being tested as "[].._()".
  return name.find_first_of("\n\r") == std::string::npos &&
         !HasParentPart("[]" + name + "_()", 0);
}

std::string BlockNameFrom(const std::string& blockPath,
                          const std::string& relative, bool fromSuffix) {
  std::string kept;
  // The id came from the last component, so the last "_(" of the whole path is its own:
  // "sub/x_(7)" keeps "sub/x".
  if (fromSuffix)
    kept = relative.substr(0, LastIdOpening(relative));
  // With nothing kept, the name still ends in '/': "[3]head" gives "head/".
  return BackslashesToSlashes(BlockHead(OwnName(blockPath)) + kPathDelim +
                              kept);
}
