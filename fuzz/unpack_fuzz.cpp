// Arbitrary bytes as a packed decls file, loaded and unpacked into a fresh
// directory of the in-memory file system. After each input: the result is
// the one a reader of our own, written here from the format and not
// sharing the engine's walk, expects; nothing lies outside the target; no
// name leads out of it; and every entry file holds exactly the bytes that
// reader finds for it.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "Checking.h"
#include "Common.h"
#include "Decunpack.h"
#include "platform/InstalledFileSystem.h"

namespace {

// What the reader expects: the status of the run and the entry files,
// path below the target to contents.
struct TExpected {
  TDeclsResult Status = drOk;
  std::map<std::string, std::string> Files;
};

// The text section read by its rules, one byte index at a time.
class TReader {
 public:
  explicit TReader(const std::string& text) : t_(text) {}

  TExpected Read() {
    TExpected out;
    out.Status = Walk(&out);
    return out;
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  bool Ends(size_t p) const { return p >= t_.size() || t_[p] == '\0'; }
  bool Break(size_t p) const {
    return p < t_.size() && (t_[p] == '\n' || t_[p] == '\r');
  }
  size_t LineEnd(size_t p) const {
    while (!Ends(p) && !Break(p))
      ++p;
    return p;
  }
  std::string Line(size_t p) const { return t_.substr(p, LineEnd(p) - p); }
  // The next non-empty line, or kNone.
  size_t Next(size_t p) const {
    if (p == kNone)
      return kNone;
    p = LineEnd(p);
    if (Ends(p))
      return kNone;
    while (Break(p))
      ++p;
    return Ends(p) ? kNone : p;
  }
  // Past exactly one line break (CR LF counts as one): t_.size() at the
  // end of the text, kNone at a NUL.
  size_t OneBreak(size_t p) const {
    p = LineEnd(p);
    if (p == t_.size())
      return p;
    if (t_[p] == '\0')
      return kNone;
    if (t_[p] == '\r' && p + 1 < t_.size() && t_[p + 1] == '\n')
      return p + 2;
    return p + 1;
  }
  // "%d" on the line at p: white space but line breaks, a sign, digits;
  // the value must fit 32 bits.
  bool Number(size_t p, int32_t* value) const {
    if (p == kNone)
      return false;
    std::string line = Line(p);
    size_t i = 0;
    while (i < line.size() && strchr(" \t\v\f", line[i]))
      ++i;
    bool minus = false;
    if (i < line.size() && (line[i] == '-' || line[i] == '+'))
      minus = line[i++] == '-';
    if (i == line.size() || line[i] < '0' || line[i] > '9')
      return false;
    long long v = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      v = v * 10 + (line[i] - '0');
      if (v > 2147483648LL)
        return false;
    }
    if (!minus && v > 2147483647LL)
      return false;
    *value = static_cast<int32_t>(minus ? -v : v);
    return true;
  }
  static bool ClimbsOut(const std::string& path) {
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i)
      if (i == path.size() || path[i] == '/' || path[i] == '\\') {
        if (i - start == 2 && path.compare(start, 2, "..") == 0)
          return true;
        start = i + 1;
      }
    return false;
  }
  // The directories a block path makes, empty and "." parts left out.
  static std::string Collapsed(const std::string& path) {
    std::string out, part;
    for (size_t i = 0; i <= path.size(); ++i)
      if (i == path.size() || path[i] == '/') {
        if (!part.empty() && part != ".")
          out += (out.empty() ? "" : "/") + part;
        part.clear();
      } else {
        part += path[i];
      }
    return out;
  }
  static std::string Format(const char* format, int value) {
    char text[32];
    snprintf(text, sizeof text, format, value);
    return text;
  }

  TDeclsResult Walk(TExpected* out) {
    size_t at = t_.empty() ? kNone : 0;
    for (int trunk = 0;; ++trunk) {
      if (at == kNone)
        return drOk;
      int32_t blocks;
      if (!Number(at, &blocks))
        return drBadTextSection;
      if (blocks != 0) {
        at = OneBreak(at);
        if (at == t_.size())
          at = kNone;
      } else {
        at = Next(at);
      }
      for (int32_t block = 1; blocks != 0; ++block, --blocks) {
        if (at == kNone)
          return drBadTextSection;
        std::string path = Format("[%03d]", block) + Line(at);
        at = Next(at);
        if (at == kNone)
          return drBadTextSection;
        path += "_(" + Line(at) + ")";
        if (ClimbsOut(path))
          return drCreateDirFailed;
        std::string dir = Format("%02d", trunk) + "/" + Collapsed(path);
        at = Next(at);
        int32_t entries;
        if (!Number(at, &entries))
          return drBadTextSection;
        at = Next(at);
        std::map<int32_t, int> seen;
        for (; entries != 0; --entries) {
          int32_t number, length;
          if (!Number(at, &number))
            return drBadTextSection;
          at = Next(at);
          if (!Number(at, &length))
            return drBadTextSection;
          if (length < 1)
            return drBadLength;
          size_t contents = OneBreak(at);
          if (contents == kNone)
            return drBadTextSection;
          const size_t left = t_.size() - contents;
          const size_t count = static_cast<size_t>(length) - 1;
          if (count > left)
            return drBadTextSection;
          std::string name = Format("%06d_", number) +
                             std::string(seen[number]++, '!') +
                             Format("%08d.txt", static_cast<int>(count));
          name.insert(0, dir + "/");
          out->Files[name] = t_.substr(contents, count);
          at = static_cast<size_t>(length) < left ? contents + length : kNone;
        }
      }
      if (at == kNone || at + 1 >= t_.size() || t_[at] == '\0')
        return drOk;
    }
  }

  const std::string& t_;
};

uint32_t Word(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  TFakeFileSystem fake;
  fake.AddFile("/in.decls", bytes);
  TCheckingFileSystem fs(&fake);
  TInstallFileSystem install(&fs);

  // The loader's outcome, from the header alone.
  TDeclsResult load = drOk;
  uint32_t floats = 0;
  if (size < 8) {
    load = drReadFailed;
  } else if (Word(data) != 0) {
    load = drBadHeader;
  } else {
    floats = Word(data + 4);
    if (floats > (size - 8) / 4)  // the table runs past the end
      load = drReadFailed;
  }

  TDeclsUnpacker unpacker;
  TDeclsResult loaded = unpacker.Load("/in.decls");
  if (loaded != load)
    Finding("Load gave " + std::to_string(loaded) + ", expected " +
            std::to_string(load));
  if (loaded != drOk)
    return 0;

  const std::string text = bytes.substr(8 + 4 * static_cast<size_t>(floats));
  TExpected expected;
  if (floats == 0 && text.empty())
    expected.Status = drNoData;
  else
    expected = TReader(text).Read();

  const std::vector<std::string> before = fake.AllPaths();
  TDeclsResult result = unpacker.Unpack("/out");
  if (result != expected.Status)
    Finding("Unpack gave " + std::to_string(result) + ", expected " +
            std::to_string(expected.Status));

  size_t files = 0;
  for (const std::string& path : fake.AllPaths()) {
    if (std::find(before.begin(), before.end(), path) != before.end())
      continue;
    if (path != "/out" && path.compare(0, 5, "/out/") != 0)
      Finding("made outside the target: " + path);
    if (!fake.HasFile(path))
      continue;
    const std::string below = path.substr(5);
    if (below == "_floats.txt") {
      if (floats == 0)
        Finding("a float file without floats");
      continue;
    }
    auto it = expected.Files.find(below);
    if (it == expected.Files.end())
      Finding("an entry file the reader does not know: " + below);
    if (fake.Contents(path) != it->second)
      Finding("the wrong contents in " + below);
    ++files;
  }
  // A run that succeeds writes every entry; a failed one stops early.
  if (result == drOk && files != expected.Files.size())
    Finding("entries missing after a run that succeeded");
  return 0;
}
