#include "ModFolder.h"

#include <cstring>
#include <memory>
#include <new>

#include "platform/FileSystem.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Paths.h"

namespace {

// The lines of text, each without its LF; false when the text does not end
// in one (a list written whole always does).
bool SplitListLines(const std::string& text, std::vector<std::string>* out) {
  out->clear();
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos)
      return false;
    out->push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return true;
}

// A decimal number of digits alone, as d writes it; false for anything
// else, an empty text included.
bool ParseDecimal(const std::string& text, bool allowMinus, int64_t* value) {
  size_t at = 0;
  bool negative = false;
  if (allowMinus && !text.empty() && text[0] == '-') {
    negative = true;
    at = 1;
  }
  if (at == text.size() || text.size() - at > 18)
    return false;
  int64_t result = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9')
      return false;
    result = result * 10 + (text[at] - '0');
  }
  *value = negative ? -result : result;
  return true;
}

// The directories of the last path read below a root, kept open: the
// lines of a mod come block by block, so that the next path most often
// shares them. As many are held as the path is deep.
class TOpenWay {
 public:
  // The directory of the parts path below root but its last part, opened
  // from the longest way it shares with the one before; null with the
  // reason in *why.
  TDirHandle* To(TDirHandle& root, const std::vector<std::string>& parts,
                 std::string* why) {
    size_t same = 0;
    while (same < names_.size() && same + 1 < parts.size() &&
           names_[same] == parts[same])
      ++same;
    names_.resize(same);
    dirs_.resize(same);
    for (size_t i = same; i + 1 < parts.size(); ++i) {
      std::unique_ptr<TDirHandle> dir = FileSystem()->OpenDirAt(
          dirs_.empty() ? root : *dirs_.back(), parts[i]);
      if (!dir) {
        *why = SystemError();
        return nullptr;
      }
      names_.push_back(parts[i]);
      dirs_.push_back(std::move(dir));
    }
    return dirs_.empty() ? &root : dirs_.back().get();
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<TDirHandle>> dirs_;
};

// Reads the file of the parts path (below root) whole into *bytes, never
// through a link, its directories opened along way; false with the reason
// in *why.
bool ReadBelow(TDirHandle& root, const std::vector<std::string>& parts,
               std::string* bytes, std::string* why, TOpenWay* way) {
  if (parts.empty()) {
    *why = "no file name";
    return false;
  }
  TDirHandle* dir = way->To(root, parts, why);
  if (!dir)
    return false;
  int64_t size = 0;
  std::unique_ptr<char[]> data =
      ReadWholeFileAt(*dir, parts.back(), &size, why);
  if (!data)
    return false;
  bytes->assign(data.get(), static_cast<size_t>(size));
  return true;
}

// Reads the identity line text into line; the reason in *why when it is
// malformed.
bool ParseIdentity(const std::string& text, TModLine* line, const char** why) {
  *why = "an identity line is malformed";
  if (text == "F") {
    line->What = 'F';
    return true;
  }
  std::vector<std::string> fields;
  size_t at = 0;
  while (fields.size() < 6) {
    const size_t tab = text.find('\t', at);
    if (tab == std::string::npos)
      return false;
    fields.push_back(text.substr(at, tab - at));
    at = tab + 1;
  }
  line->Name = text.substr(at);  // the name may hold TABs: it comes last
  if (fields[0].size() != 1 || strchr("EBR", fields[0][0]) == nullptr)
    return false;
  line->What = fields[0][0];
  int64_t id = 0;
  if (!ParseDecimal(fields[1], false, &line->Trunk) ||
      !ParseDecimal(fields[2], false, &line->Occurrence) ||
      !ParseDecimal(fields[5], true, &id) || id < INT32_MIN || id > INT32_MAX)
    return false;
  line->Id = static_cast<int32_t>(id);
  if (line->Name.find('\r') != std::string::npos)
    return false;
  if (line->What != 'E')
    return fields[3].empty() && fields[4].empty();
  int64_t number = 0, repeats = 0;
  if (!ParseDecimal(fields[3], true, &number) || number < INT32_MIN ||
      number > INT32_MAX || !ParseDecimal(fields[4], false, &repeats))
    return false;
  line->Number = static_cast<int32_t>(number);
  line->Repeats = static_cast<uint64_t>(repeats);
  return true;
}

// Whether the letter of a difference line goes with what its identity
// line names.
bool Agree(const TModLine& line) {
  switch (line.What) {
    case 'E':
      return line.Letter == 'M' || line.Letter == 'A' || line.Letter == 'D';
    case 'B':
      return line.Letter == 'A' || line.Letter == 'D';
    case 'F':
      return line.Letter == 'M';
    case 'R':
      return line.Letter == 'R';
    default:
      return false;
  }
}

class TModReader {
 public:
  TModReader(const std::string& dir, TFailure* failure)
      : dir_(dir), failure_(failure) {}

  TDeclsResult Read(std::vector<TModLine>* lines) {
    root_ = FileSystem()->OpenDir(dir_, true);
    if (!root_)
      return failure_->InFile(drDirNotFound, dir_, SystemError());
    std::string modText, identityText;
    TDeclsResult status = List("_mod.txt", &modText);
    if (status != drOk)
      return status;
    status = List("_identity.txt", &identityText);
    if (status != drOk)
      return status;
    std::vector<std::string> mod, identity;
    if (!SplitListLines(modText, &mod) || mod.empty())
      return Bad("_mod.txt", "it does not end in its summary line and LF");
    if (!SplitListLines(identityText, &identity))
      return Bad("_identity.txt", "its last line does not end in LF");
    const std::string& summary = mod.back();
    if (summary.size() < 3 || summary.compare(0, 2, "  ") != 0)
      return Bad("_mod.txt", "its last line is no summary line");
    mod.pop_back();
    if (mod.size() != identity.size())
      return Bad("_identity.txt",
                 "it does not hold one line for each line of _mod.txt");
    lines->clear();
    lines->reserve(mod.size());
    for (size_t i = 0; i < mod.size(); ++i) {
      TModLine line;
      const std::string& text = mod[i];
      if (text.size() < 3 || text[1] != '\t' ||
          strchr("MADR", text[0]) == nullptr)
        return Bad("_mod.txt",
                   "line " + std::to_string(i + 1) + " is no difference line");
      line.Letter = text[0];
      const std::string path = text.substr(2);
      const char* why = "";
      if (!ParseIdentity(identity[i], &line, &why))
        return Bad("_identity.txt",
                   std::string(why) + " (line " + std::to_string(i + 1) + ")");
      if (!Agree(line) || (line.What == 'F') != (path == "_floats.txt"))
        return Bad("_identity.txt", "line " + std::to_string(i + 1) +
                                        " does not agree with _mod.txt");
      if (HasParentPart(path, 0))
        return failure_->InFile(drBadName, Shown(path),
                                "a path of the mod leaves its folder");
      const std::vector<std::string> parts =
          TreePathParts(path, /*bothSeparators=*/true);
      if (parts.empty())
        return Bad("_mod.txt",
                   "line " + std::to_string(i + 1) + " names no path");
      for (const std::string& part : parts) {
        if (!line.Path.empty())
          line.Path += kPathDelim;
        line.Path += part;
      }
      status = Versions(parts, &line);
      if (status != drOk)
        return status;
      lines->push_back(std::move(line));
    }
    return drOk;
  }

 private:
  std::string Shown(const std::string& name) const {
    return EndsInDelim(dir_) ? dir_ + name : dir_ + kPathDelim + name;
  }

  TDeclsResult Bad(const char* name, const std::string& why) {
    return failure_->InFile(drBadTextSection, Shown(name), why);
  }

  // One of the two lists, which must be there.
  TDeclsResult List(const char* name, std::string* text) {
    std::string why;
    TOpenWay way;
    if (!ReadBelow(*root_, {name}, text, &why, &way))
      return failure_->InFile(drReadFailed, Shown(name), why);
    return drOk;
  }

  TDeclsResult Version(const std::vector<std::string>& parts, bool base,
                       bool optional, std::string* bytes) {
    std::vector<std::string> path = parts;
    if (base)
      path.insert(path.begin(), "_base");
    std::string why;
    if (ReadBelow(*root_, path, bytes, &why, base ? &baseWay_ : &modWay_))
      return drOk;
    if (optional && FileSystem()->NotFound()) {
      bytes->clear();
      return drOk;
    }
    std::string shown;
    for (const std::string& part : path)
      shown += (shown.empty() ? "" : std::string(1, kPathDelim)) + part;
    return failure_->InFile(drReadFailed, Shown(shown), why);
  }

  TDeclsResult Versions(const std::vector<std::string>& parts, TModLine* line) {
    if (line->What == 'B' || line->What == 'R')
      return drOk;
    const bool floats = line->What == 'F';
    TDeclsResult status = drOk;
    if (line->Letter != 'D')
      status = Version(parts, false, floats, &line->Mod);
    if (status == drOk && line->Letter != 'A')
      status = Version(parts, true, floats, &line->Base);
    if (!floats) {
      line->Mod = AsPackReads(line->Mod);
      line->Base = AsPackReads(line->Base);
    }
    return status;
  }

  const std::string& dir_;
  TFailure* const failure_;
  std::unique_ptr<TDirHandle> root_;
  TOpenWay modWay_, baseWay_;
};

}  // namespace

TDeclsResult ReadModFolder(const std::string& dir, std::vector<TModLine>* lines,
                           TFailure* failure) {
  try {
    return TModReader(dir, failure).Read(lines);
  } catch (const std::bad_alloc&) {
    lines->clear();
    return failure->InFile(drOutOfMemory, dir, "not enough memory");
  }
}

std::string AsPackReads(const std::string& bytes) {
  std::string text = bytes.substr(0, bytes.find('\0'));
  if (text.find('\r') == std::string::npos)
    return text;
  std::string kept;
  kept.reserve(text.size());
  for (char c : text)
    if (c != '\r')
      kept.push_back(c);
  return kept;
}
