// How a path of the program becomes the UTF-16 name the system is handed,
// and how a name the system returns comes back.
//
// Two kinds of bytes meet in a path. A path the user gave (the input file,
// the target directory, the output file, the current directory) arrives as
// UTF-16 and is kept losslessly; names read from a packed file or listed
// below the tree are bytes of the ANSI code page, as they always were, so
// that trees unpacked before stay valid and round trips stay byte-exact.
//
// Where the code page holds every user path of a run, user paths are kept
// in the code page too, and nothing differs from a run that never heard of
// UTF-16 (the bytes of the transcript included). Otherwise the run keeps its
// user paths in UTF-8 and notes each one here (the "user roots"); a path
// then converts in two parts: the longest front part that is, component for
// component, the front of a noted user path is UTF-8, the rest is code page
// bytes. A name below the tree is always the tree's path (noted) with names
// from the packed file or a listing joined to it, so the two parts are
// exactly the user's and the tree's. Pure logic: the code page is handed in,
// so this is the same, and tested, on every platform.

#ifndef DECLS_PLATFORM_WIDENAMES_H_
#define DECLS_PLATFORM_WIDENAMES_H_

#include <string>
#include <vector>

#include "platform/Mutex.h"

// Text in UTF-8 as UTF-16: false (and *wide untouched) for bytes that are
// no UTF-8. The three-byte forms of lone surrogates are taken too, as a
// Windows name may hold one and must come back as it was.
bool Utf8ToUtf16(const std::string& text, std::u16string* wide);

// UTF-16 as UTF-8; a lone surrogate is written in its three-byte form, so
// that Utf8ToUtf16 gives back the very same units.
std::string Utf16ToUtf8(const std::u16string& wide);

// A code page: bytes to UTF-16 and back.
class TCodePage {
 public:
  virtual ~TCodePage() = default;
  // Every byte string has a UTF-16 form.
  virtual std::u16string Widen(const std::string& bytes) const = 0;
  // False where a character has no byte of its own in the code page (no
  // "best fit" stands in); *bytes then holds the lossy form.
  virtual bool Narrow(const std::u16string& wide, std::string* bytes) const = 0;
};

// The user paths of a run and the conversions that follow from them.
// Thread-safe: workers convert names while the main thread may note more.
class TUserPaths {
 public:
  // Whether user paths are kept in UTF-8 (some user path of the run is one
  // the code page cannot hold). Off: every path is code page bytes.
  void SetUtf8(bool on);
  bool Utf8() const;
  // Notes path, a user path in UTF-8, as a front part other paths may begin
  // with. Nothing while user paths are code page bytes.
  void Note(const std::string& path);
  // Notes derived, made from the user path from alone (made absolute, or
  // a name beside it): where from is wholly a user path, so is derived.
  void NoteDerived(const std::string& from, const std::string& derived);
  // Forgets every noted path and goes back to code page bytes.
  void Clear();

  // How many bytes at the front of path are UTF-8: the longest run of
  // whole components (ended by '\\' or '/', or by the end) that the front
  // of one noted path has the same. 0 while user paths are code page bytes.
  size_t UserPart(const std::string& path) const;
  // path as the system names it: the user part from UTF-8, the rest from
  // the code page. A user part that is no UTF-8 (which noting never lets
  // in) makes the whole path code page bytes.
  std::u16string ToWide(const std::string& path, const TCodePage& cp) const;
  // A whole path the system returned (the current directory, a resolved
  // location) as the program keeps it: UTF-8, and noted, while user paths
  // are; otherwise code page bytes, lossy where the code page lacks a
  // character, as ever.
  std::string FromWide(const std::u16string& wide, const TCodePage& cp);

 private:
  size_t UserPartLocked(const std::string& path) const REQUIRES(mutex_);

  mutable TMutex mutex_;
  bool utf8_ GUARDED_BY(mutex_) = false;
  std::vector<std::string> roots_ GUARDED_BY(mutex_);
};

// The user paths of this process.
TUserPaths& UserPaths();

// A line of the transcript or the failure line as a file or a pipe is to
// get it. While user paths are code page bytes, the line goes as it is.
// While they are UTF-8, a line is read as UTF-8 where its bytes are (user
// paths) and as code page bytes elsewhere (names below the tree); a line the
// code page can then hold whole goes as code page bytes, which are the bytes
// it always had, and only a line it cannot hold is UTF-16 (Wide true), to
// go out as UTF-8.
struct TShownText {
  bool Wide = false;
  std::string Bytes;    // when not Wide
  std::u16string Text;  // when Wide
};
TShownText ShownText(const std::string& text, bool utf8, const TCodePage& cp);

// A line as a console window is to get it, in UTF-16, which it shows
// whole whatever its own code page: the code page's bytes widened, and,
// while user paths are UTF-8, UTF-8 where the line's bytes are (as
// ShownText reads them).
std::u16string ConsoleText(const std::string& text, bool utf8,
                           const TCodePage& cp);

#ifdef _WIN32
// The ANSI code page of the system, as MultiByteToWideChar and
// WideCharToMultiByte have it (a character without a byte of its own comes
// out as the system's "best fit", as from the ANSI calls).
const TCodePage& AnsiCodePage();
// Its number (GetACP): 1252, 932 and so on.
unsigned AnsiCodePageNumber();

// The arguments of wmain after the program's own name, as the program keeps
// them: code page bytes where the code page holds every argument and the
// current directory, otherwise UTF-8, with user paths kept in UTF-8 from now
// on (each argument noted).
std::vector<std::string> UserArguments(int argc, wchar_t** argv);
#endif

#endif  // DECLS_PLATFORM_WIDENAMES_H_
