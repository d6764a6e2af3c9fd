// A tree made from the fuzz bytes (trunk, block and entry names and numbers,
// contents, a float file) in the in-memory file system, packed. When it
// packs, unpacking the result and packing that again gives the same bytes
// (a NaN in the float table comes back as some NaN: its text keeps no
// payload).

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "Checking.h"
#include "Common.h"
#include "Decpack.h"
#include "Decunpack.h"
#include "FloatText.h"
#include "platform/InstalledFileSystem.h"

namespace {

// A name for a directory or file of the tree: mostly of the forms the
// packer looks for, sometimes anything. Line breaks never: a name is one
// line of the packed file, so they cannot come back.
std::string Name(FuzzedDataProvider& in, const char* const* forms,
                 size_t count) {
  std::string name;
  if (in.ConsumeBool()) {
    name = forms[in.ConsumeIntegralInRange<size_t>(0, count - 1)];
    size_t at;
    while ((at = name.find('#')) != std::string::npos)
      name.replace(at, 1, std::to_string(in.ConsumeIntegralInRange(-2, 12)));
  } else {
    name = in.ConsumeRandomLengthString(12);
  }
  std::string clean;
  for (char c : name)
    if (c != '\n' && c != '\r' && c != '\0' && c != '/')
      clean += c;
  if (clean.empty() || clean == "." || clean == "..")
    clean = "n";
  return clean;
}

const char* const kTrunks[] = {"0#", "#", "00#", "-1", "x", " #"};
const char* const kBlocks[] = {"[00#]", "[00#]a_(#)", "[#]b",     "[00#]_(#)",
                               "[0#]x", "c_(#)",      "[00#]d_()"};
const char* const kInner[] = {"s", "s_(#)", "_(#)", "t_(x)", "u"};
const char* const kEntries[] = {
    "00000#_0000000#.txt", "#_x.txt", "-#_", "#", "x_#.txt", "#_!.txt"};

bool SameBytes(const std::string& a, const std::string& b, uint32_t floats) {
  if (a.size() != b.size())
    return false;
  const size_t table = 8 + 4 * static_cast<size_t>(floats);
  if (a.compare(0, 8, b, 0, 8) != 0 ||
      a.compare(table, std::string::npos, b, table, std::string::npos) != 0)
    return false;
  for (size_t at = 8; at < table; at += 4) {
    float x, y;
    memcpy(&x, a.data() + at, 4);
    memcpy(&y, b.data() + at, 4);
    if (a.compare(at, 4, b, at, 4) != 0 && !(std::isnan(x) && std::isnan(y)))
      return false;
  }
  return true;
}

// Packs dir into file; the packed bytes, or nothing when it does not pack.
bool Pack(TFakeFileSystem& fake, const std::string& dir,
          const std::string& file, TDeclsResult* status) {
  TDeclsPacker packer;
  *status = packer.Assemble(dir);
  if (*status == drOk)
    *status = packer.Write(file);
  return *status == drOk && fake.HasFile(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  TFakeFileSystem fake;
  TCheckingFileSystem fs(&fake);
  TInstallFileSystem install(&fs);

  if (in.ConsumeBool()) {
    std::string floats;
    int lines = in.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < lines; ++i) {
      if (in.ConsumeBool()) {
        float value = in.ConsumeFloatingPoint<float>();
        floats += FormatFloat(value);
      } else {
        floats += in.ConsumeRandomLengthString(16);
      }
      floats += in.ConsumeBool() ? "\r\n" : "\n";
    }
    fake.AddFile("/t/_floats.txt", floats);
  }
  int files = in.ConsumeIntegralInRange(0, 12);
  for (int i = 0; i < files; ++i) {
    std::string path =
        "/t/" + Name(in, kTrunks, 6) + "/" + Name(in, kBlocks, 7);
    int depth = in.ConsumeIntegralInRange(0, 2);
    for (int d = 0; d < depth; ++d)
      path += "/" + Name(in, kInner, 5);
    path += "/" + Name(in, kEntries, 6);
    std::string contents = in.ConsumeRandomLengthString(24);
    bool taken = fake.Exists(path);
    for (size_t at = path.find('/', 1); at != std::string::npos && !taken;
         at = path.find('/', at + 1))
      taken = fake.HasFile(path.substr(0, at));
    if (taken)
      continue;
    fake.AddFile(path, contents);
  }
  fake.AddDir("/t");

  TDeclsResult status;
  if (!Pack(fake, "/t", "/one.decls", &status))
    return 0;
  const std::string first = fake.Contents("/one.decls");
  if (first.size() == 8)  // nothing to pack is drNoData, never a header alone
    Finding("a packed file of the header alone");

  TDeclsUnpacker unpacker;
  TDeclsResult loaded = unpacker.Load("/one.decls");
  if (loaded != drOk)
    Finding("a packed file that does not load: " + std::to_string(loaded));
  TDeclsResult unpacked = unpacker.Unpack("/u");
  if (unpacked != drOk)
    Finding("a packed file that does not unpack: " + std::to_string(unpacked));
  if (!Pack(fake, "/u", "/two.decls", &status))
    Finding("an unpacked tree that does not pack: " + std::to_string(status));
  if (!SameBytes(first, fake.Contents("/two.decls"), unpacker.FloatCount))
    Finding("packing the unpacked tree gives other bytes");
  return 0;
}
