// Path spelling: what a path's bytes say, without asking the file system.
// The separator, the root at the front, "." and ".." resolved by spelling,
// containment by spelling and the rules a name must keep to on Windows.

#ifndef DECLS_PLATFORM_PATHS_H_
#define DECLS_PLATFORM_PATHS_H_

#include <cstddef>
#include <functional>
#include <string>

// The separator this platform joins paths with, and block names are converted
// to: '/' on POSIX, '\\' on Windows.
#ifdef _WIN32
constexpr char kPathDelim = '\\';
#else
constexpr char kPathDelim = '/';
#endif

// True for the bytes that separate path components here: '/' and, on
// Windows only, '\\'. On POSIX a backslash is an ordinary byte of a name.
inline bool IsPathDelim(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

// How the bytes of a name make characters. In a double-byte code page (932,
// 936, 949 and 950, the ANSI code pages of East Asian Windows) a lead byte
// and a trail byte after it are one character, and the trail byte may be
// '\\', '|' or a letter: only a byte that begins a character is ever a
// separator or a character of its own. A lead byte with no trail byte of
// the code page after it (at the end of the name, or before a byte below
// 0x40) stands alone; the system may take both bytes for one unknown
// character there, so a name is at worst cut where the system does not
// cut it, never joined where the system cuts it. Every byte is a character
// of its own in any other code page, in UTF-8 (whose characters of more
// than one byte hold no byte below 0x80) and on POSIX, where names are
// bytes.
class TNameChars {
 public:
  // One byte a character.
  TNameChars() = default;
  // The characters of code page codePage from the byte plainFront on; the
  // bytes before it (a user path kept in UTF-8) are one character each.
  explicit TNameChars(unsigned codePage, size_t plainFront = 0);

  // The end of the character that begins at text[at], at < text.size().
  size_t Next(const std::string& text, size_t at) const;
  // Whether text[at] is a lead byte without a trail byte after it, which
  // the system would not keep as it is spelled.
  bool LoneLead(const std::string& text, size_t at) const;
  // Whether some bytes pair up: false for one byte a character.
  bool Paired() const { return leads_ != nullptr; }

 private:
  const unsigned char* leads_ = nullptr;   // lowest and highest, in pairs
  const unsigned char* trails_ = nullptr;  // likewise
  size_t plainFront_ = 0;
};

// The characters of a name below the tree (from a packed file, or listed in
// a directory): those of the ANSI code page on Windows, bytes on POSIX.
TNameChars NameChars();
// The characters of path, a path the program keeps: on Windows its user
// part as bytes where user paths are kept in UTF-8 (WideNames.h), the rest
// in the ANSI code page; bytes on POSIX.
TNameChars PathChars(const std::string& path);

// The position of the first separator of path at or after from (which
// begins a character), read with chars; path.size() when there is none.
size_t NextDelim(const std::string& path, size_t from, const TNameChars& chars);
// The position after the last separator of path (0 when there is none).
size_t AfterLastDelim(const std::string& path, const TNameChars& chars);
// Whether path ends in a separator, read with PathChars(path).
bool EndsInDelim(const std::string& path);

// The length of the root at the front of an absolute path: "/" on POSIX;
// "C:\", "\\server\share\" or "\" (the current drive's root) on Windows. 0
// for a relative path.
size_t RootLength(const std::string& path);
// path without trailing separators, but a root keeps its own.
std::string WithoutTrailingDelims(const std::string& path);
// name below dir, with one separator between them.
std::string JoinPath(const std::string& dir, const std::string& name);
// The absolute form of name, with "." and ".." parts resolved by spelling;
// a relative name hangs on the directory currentDir gives, asked for only
// then (and, on Windows, for "\\name" and "C:name"). An empty name gives an
// empty result, and so does a relative name when currentDir gives none.
std::string AbsolutePath(const std::string& name,
                         const std::function<std::string()>& currentDir);

// Whether dir is a root of the file system ("/", or a drive's root).
bool IsRootPath(const std::string& dir);
// Whether inner is outer or lies below it, by spelling (both absolute and
// resolved); case-insensitive on Windows.
bool PathContains(const std::string& outer, const std::string& inner);

// Whether part, one component of a path, names here exactly what it spells.
// On Windows it does not when it ends in a dot or a space (the system drops
// them, so "a." would name "a"), is a device name (CON, PRN, AUX, NUL,
// COM0 to COM9, LPT0 to LPT9, and COM and LPT with the superscript digits
// 1, 2 and 3 as code page 1252 spells them; in any case, also with an
// extension or spaces before one: "con", "NUL.txt", "Com1 .log"), holds
// one of <>:"|?* or a byte below 0x20, or a lead byte of the code page
// without its trail byte. On POSIX every part does.
// part is read with NameChars().
bool NameFitsPlatform(const std::string& part);
// The Windows rule of NameFitsPlatform, on every platform, with part read
// with chars.
bool NameFitsWindows(const std::string& part,
                     const TNameChars& chars = TNameChars());

// Whether part, one component of a path, is a name Windows takes for a
// device wherever it stands: CON, PRN, AUX, NUL, COM0 to COM9 and LPT0 to
// LPT9, and COM and LPT with a superscript 1, 2 or 3 (in code page 1252's
// bytes, or in UTF-8 where utf8 is set); in any case, also with an
// extension or a colon, and with spaces before either: "nul", "COM1.dir",
// "Aux .txt", "con:". On every platform.
bool IsWindowsDeviceName(const std::string& part, bool utf8 = false);
// The first component of path past its root (and past a drive's "C:")
// that IsWindowsDeviceName takes; empty where none is. On every platform.
// chars tells the characters of path (a trail byte is no separator).
std::string WindowsDeviceComponent(const std::string& path, bool utf8 = false,
                                   const TNameChars& chars = TNameChars());
// WindowsDeviceComponent on Windows; empty elsewhere, where no name is a
// device.
std::string PlatformDeviceComponent(const std::string& path, bool utf8);

// path spelled as Windows spells it when it makes a path absolute, which
// every Windows program does with the names it is given: a component that
// a separator follows loses one dot at its end, the last component every
// dot and space at its end ("tree." and "tree " both name "tree"). The
// root, "." and ".." stay, and so does a path that begins "\\?\", which
// the system takes as spelled. A relative path that loses all it had is
// ".", the current directory, as there. On every platform.
// chars tells the characters of path (a trail byte is no separator).
std::string WindowsSpelling(const std::string& path,
                            const TNameChars& chars = TNameChars());
// WindowsSpelling on Windows; path itself elsewhere, where a name means
// what it spells.
std::string PlatformSpelling(const std::string& path);

#endif  // DECLS_PLATFORM_PATHS_H_
