// The conversions between the program's paths and the system's UTF-16
// names: UTF-8 for the user's paths, the code page for names below the tree.
// Pure logic, the same on every platform; Latin-1 stands in for the code
// page (it is code page 1252 where both have the character).

#include <gtest/gtest.h>

#include <string>

#include "platform/WideNames.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/Terminal.h"
#endif

namespace {

class TLatin1 : public TCodePage {
 public:
  std::u16string Widen(const std::string& bytes) const override {
    std::u16string wide;
    for (char c : bytes)
      wide += static_cast<char16_t>(static_cast<unsigned char>(c));
    return wide;
  }
  bool Narrow(const std::u16string& wide, std::string* bytes) const override {
    bool held = true;
    bytes->clear();
    for (char16_t c : wide) {
      held = held && c <= 0xFF;
      *bytes += c <= 0xFF ? static_cast<char>(c) : '?';
    }
    return held;
  }
};

const TLatin1 kLatin1;

// Latin-1 with code page 1252's trade mark sign at 0x99, where Latin-1 has
// a C1 control.
class TWithTradeMark : public TLatin1 {
 public:
  std::u16string Widen(const std::string& bytes) const override {
    std::u16string wide = TLatin1::Widen(bytes);
    for (char16_t& c : wide)
      if (c == 0x99)
        c = 0x2122;
    return wide;
  }
};

TEST(WideNamesTest, Utf8AndUtf16) {
  struct TRow {
    const char* Label;
    std::string Utf8;
    std::u16string Utf16;
  };
  const TRow rows[] = {
      {"empty", "", u""},
      {"ASCII", "C:\\games\\x.decls", u"C:\\games\\x.decls"},
      {"Latin", "caf\xC3\xA9", u"caf\u00E9"},
      {"Cyrillic", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD",
       u"\u0418\u0432\u0430\u043D"},
      {"CJK", "\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},
      {"beyond the BMP: a pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"a lone surrogate, as a name may hold", "a\xED\xA0\x80z",
       std::u16string(u"a") + char16_t(0xD800) + u"z"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    std::u16string wide = u"untouched";
    ASSERT_TRUE(Utf8ToUtf16(row.Utf8, &wide));
    EXPECT_EQ(row.Utf16, wide);
    EXPECT_EQ(row.Utf8, Utf16ToUtf8(row.Utf16));
  }
  // Bytes that are no UTF-8 (code page bytes among them) are refused.
  for (const std::string& bad :
       {std::string("caf\xE9"), std::string("\xC3"), std::string("\xC0\x80"),
        std::string("\xE0\x80\x80"), std::string("\xF4\x90\x80\x80"),
        std::string("\x80"), std::string("\xE6\x97")}) {
    SCOPED_TRACE(bad);
    std::u16string wide = u"untouched";
    EXPECT_FALSE(Utf8ToUtf16(bad, &wide));
    EXPECT_EQ(u"untouched", wide);
  }
}

const std::string kIvan = "C:\\\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD";  // C:\Иван
const std::u16string kWideIvan = u"C:\\\u0418\u0432\u0430\u043D";

TEST(WideNamesTest, AUserPathIsUtf8AndTheNamesBelowItCodePageBytes) {
  TUserPaths paths;
  paths.SetUtf8(true);
  paths.Note(kIvan);
  paths.Note(kIvan + "\\tree");
  paths.Note("\xE6\x97\xA5\\x.decls");  // 日\x.decls, relative
  paths.Note("C:\\x\\\xC3\xA9");        // C:\x\é
  paths.Note("C:\\bad\\\xE9");          // no UTF-8: not noted
  struct TRow {
    const char* Label;
    std::string Path;
    size_t UserPart;
    std::u16string Wide;
  };
  const TRow rows[] = {
      {"a user path", kIvan, kIvan.size(), kWideIvan},
      {"a name below it from the packed file", kIvan + "\\tree\\\xE9t\xE9",
       kIvan.size() + 5, kWideIvan + u"\\tree\\\u00E9t\u00E9"},
      {"its parent", "C:\\", 3, u"C:\\"},
      {"a name beside it", kIvan + "\\~decls1.new", kIvan.size() + 1,
       kWideIvan + u"\\~decls1.new"},
      {"a relative user path", "\xE6\x97\xA5\\x.decls", 11, u"\u65E5\\x.decls"},
      // A tree name whose code page bytes are those of a user path's
      // component stays the tree's: only whole components count.
      {"code page bytes that begin like a user name", "C:\\x\\\xC3\xA9x", 5,
       u"C:\\x\\\u00C3\u00A9x"},
      {"a path of no user", "D:\\caf\xE9", 0, u"D:\\caf\u00E9"},
      {"the unnoted", "C:\\bad\\\xE9", 3, u"C:\\bad\\\u00E9"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    EXPECT_EQ(row.UserPart, paths.UserPart(row.Path));
    EXPECT_EQ(row.Wide, paths.ToWide(row.Path, kLatin1));
  }
}

TEST(WideNamesTest, CodePageBytesThroughoutWhileTheCodePageHoldsTheUser) {
  TUserPaths paths;
  paths.Note(kIvan);  // ignored: user paths are code page bytes
  const std::string path = "C:\\caf\xE9\\\xC3\xA9";
  EXPECT_EQ(0u, paths.UserPart(path));
  EXPECT_EQ(u"C:\\caf\u00E9\\\u00C3\u00A9", paths.ToWide(path, kLatin1));
  // What the system returns comes back in the code page, lossy as ever.
  EXPECT_EQ("C:\\caf\xE9", paths.FromWide(u"C:\\caf\u00E9", kLatin1));
  EXPECT_EQ("C:\\????", paths.FromWide(kWideIvan, kLatin1));
}

TEST(WideNamesTest, WhatTheSystemReturnsIsAUserPathFromThenOn) {
  TUserPaths paths;
  paths.SetUtf8(true);
  // The current directory, say: UTF-8, and the names joined to it convert
  // back to the system's own.
  const std::string cwd = paths.FromWide(kWideIvan + u"\\caf\u00E9", kLatin1);
  EXPECT_EQ(kIvan + "\\caf\xC3\xA9", cwd);
  EXPECT_EQ(kWideIvan + u"\\caf\u00E9\\\u00E9",
            paths.ToWide(cwd + "\\\xE9", kLatin1));
  // A name made from a user path alone is one; one made from a tree's
  // name is not.
  paths.NoteDerived(cwd, cwd + "\\_\xE6\x97\xA5");
  EXPECT_EQ(kWideIvan + u"\\caf\u00E9\\_\u65E5",
            paths.ToWide(cwd + "\\_\xE6\x97\xA5", kLatin1));
  paths.NoteDerived("\xC3\xA9", "\xC3\xA9\\x");
  EXPECT_EQ(0u, paths.UserPart("\xC3\xA9\\x"));
  paths.Clear();
  EXPECT_FALSE(paths.Utf8());
  EXPECT_EQ(0u, paths.UserPart(cwd));
}

TEST(WideNamesTest, AFileGetsTodaysBytesWhereTheCodePageHoldsTheLine) {
  struct TRow {
    const char* Label;
    bool Utf8;
    std::string Line;
    bool Wide;
    std::string Bytes;
    std::u16string Text;
  };
  const TRow rows[] = {
      {"code page run: as it is", false, "IZ DIR C:\\caf\xE9?\n", false,
       "IZ DIR C:\\caf\xE9?\n", u""},
      {"a user path the code page holds: its bytes", true,
       "IZ DIR C:\\caf\xC3\xA9?\n", false, "IZ DIR C:\\caf\xE9?\n", u""},
      {"one it cannot hold: UTF-16", true, "IZ DIR " + kIvan + "?\n", true, "",
       u"IZ DIR " + kWideIvan + u"?\n"},
      {"with a tree's name in code page bytes", true,
       "decls: " + kIvan + "\\t\\\xE9t\xE9: why\n", true, "",
       u"decls: " + kWideIvan + u"\\t\\\u00E9t\u00E9: why\n"},
      {"ASCII", true, "KTHXBYE\n", false, "KTHXBYE\n", u""},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    const TShownText shown = ShownText(row.Line, row.Utf8, kLatin1);
    EXPECT_EQ(row.Wide, shown.Wide);
    EXPECT_EQ(row.Bytes, shown.Bytes);
    EXPECT_EQ(row.Text, shown.Text);
  }
}

// A console window gets every line in UTF-16: the code page's bytes
// widened (a console shows bytes in its own code page, another one), and
// UTF-8 where the line is, while user paths are.
TEST(WideNamesTest, TheConsoleWindowGetsEveryLineInUtf16) {
  const TWithTradeMark cp;
  struct TRow {
    const char* Label;
    bool Utf8;
    std::string Line;
    std::u16string Text;
  };
  const TRow rows[] = {
      {"code page bytes", false, "IZ DIR C:\\Caf\xE9\x99?\n",
       u"IZ DIR C:\\Caf\u00E9\u2122?\n"},
      {"bytes that would be UTF-8 are the code page's in such a run", false,
       "C:\\\xC3\xA9", u"C:\\\u00C3\u00A9"},
      {"a user path in UTF-8 the code page holds", true,
       "IZ DIR C:\\Caf\xC3\xA9\xE2\x84\xA2?\n",
       u"IZ DIR C:\\Caf\u00E9\u2122?\n"},
      {"one it cannot hold, a tree's name below it", true,
       "decls: " + kIvan + "\\t\\\xE9t\xE9: why\n",
       u"decls: " + kWideIvan + u"\\t\\\u00E9t\u00E9: why\n"},
      {"ASCII", false, "KTHXBYE\n", u"KTHXBYE\n"},
      {"nothing", true, "", u""},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    EXPECT_EQ(row.Text, ConsoleText(row.Line, row.Utf8, cp));
  }
}

#ifdef _WIN32
// A pipe (or a file) gets the bytes it always got: the code page's, and
// UTF-8 only for a line the code page cannot hold.
TEST(WideNamesTest, APipeGetsTodaysBytes) {
  struct TRow {
    const char* Label;
    bool Utf8;
    std::string Line;
    std::string Bytes;
  };
  const std::string ivan = "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD";  // Иван
  // Its bytes in a code page that holds it, UTF-8 in one that does not.
  std::string ivanBytes;
  if (!AnsiCodePage().Narrow(u"\u0418\u0432\u0430\u043D", &ivanBytes))
    ivanBytes = ivan;
  const TRow rows[] = {
      {"a code page run", false, "IZ DIR Caf\xE9\x99?", "IZ DIR Caf\xE9\x99?"},
      {"a user path the code page cannot hold", true, "IZ DIR " + ivan + "?",
       "IZ DIR " + ivanBytes + "?"},
      {"ASCII", true, "KTHXBYE", "KTHXBYE"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    UserPaths().Clear();
    UserPaths().SetUtf8(row.Utf8);
    int ends[2];
    ASSERT_EQ(0, _pipe(ends, 4096, _O_BINARY));
    FILE* stream = _fdopen(ends[1], "wb");
    ASSERT_TRUE(stream != nullptr);
    EXPECT_TRUE(WriteText(stream, row.Line));
    fclose(stream);
    std::string got(4096, '\0');
    const int n = _read(ends[0], &got[0], static_cast<unsigned>(got.size()));
    _close(ends[0]);
    ASSERT_GE(n, 0);
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(row.Bytes, got);
  }
  UserPaths().Clear();
}
#endif

}  // namespace
