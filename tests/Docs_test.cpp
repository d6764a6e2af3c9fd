// The documents against the code: every status code in kResultTable has its
// row in the README's exit-status table and its entry in the man page's
// EXIT STATUS section, with the same value, POSIX status, name and meaning,
// and neither document lists a code the program does not have.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "main.h"

namespace {

// One code as a document gives it.
struct TDocRow {
  std::string Code;  // "0x100A"
  std::string Status;
  std::string Name;
  std::string Meaning;
  int Line;  // where the row begins, from 1
};

std::string ReadSource(const std::string& relative) {
  std::ifstream in(DECLS_SOURCE_DIR "/" + relative, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool StartsWith(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos)
    return std::string();
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string WithoutMarks(const std::string& text) {
  std::string plain;
  for (char c : text)
    if (c != '`')
      plain += c;
  return plain;
}

// The rows of the table under "## Exit status": | code | POSIX | name |
// meaning |. The meaning is the rest of the row, so it may hold a '|'.
std::vector<TDocRow> ReadmeRows(const std::string& text) {
  std::vector<TDocRow> rows;
  std::vector<std::string> lines = SplitLines(text);
  bool inSection = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (StartsWith(line, "## ")) {
      inSection = line == "## Exit status";
      continue;
    }
    if (!inSection || !StartsWith(line, "| 0x"))
      continue;
    std::vector<std::string> cells;
    size_t at = 1;  // past the opening '|'
    for (int k = 0; k < 3; ++k) {
      size_t bar = line.find('|', at);
      if (bar == std::string::npos)
        break;
      cells.push_back(Trim(line.substr(at, bar - at)));
      at = bar + 1;
    }
    std::string rest = Trim(line.substr(std::min(at, line.size())));
    if (cells.size() < 3 || rest.empty() || rest.back() != '|') {
      ADD_FAILURE() << "README.md:" << i + 1 << ": not a row of four cells";
      continue;
    }
    rows.push_back({cells[0], cells[1], WithoutMarks(cells[2]),
                    Trim(rest.substr(0, rest.size() - 1)),
                    static_cast<int>(i + 1)});
  }
  return rows;
}

// The text a line of roff source shows, with the escapes the man page uses
// read back (\- \e \\ \& \(dq \(aq and the font changes). Other escapes
// stay as written, so that a meaning using one fails to match rather than
// passing unread.
std::string RoffUnescape(const std::string& line) {
  static const std::pair<const char*, const char*> kEscapes[] = {
      {"\\-", "-"},    {"\\e", "\\"},  {"\\\\", "\\"}, {"\\&", ""},
      {"\\(dq", "\""}, {"\\(aq", "'"}, {"\\fB", ""},   {"\\fI", ""},
      {"\\fR", ""},    {"\\fP", ""},   {"\\ ", " "},
  };
  std::string text;
  for (size_t i = 0; i < line.size();) {
    bool replaced = false;
    if (line[i] == '\\') {
      for (const auto& escape : kEscapes) {
        if (line.compare(i, strlen(escape.first), escape.first) == 0) {
          text += escape.second;
          i += strlen(escape.first);
          replaced = true;
          break;
        }
      }
    }
    if (!replaced)
      text += line[i++];
  }
  return text;
}

// The shown text of a font macro line (.B, .I, .BR, ...), or false when
// line is another request.
bool FontMacroText(const std::string& line, std::string* text) {
  size_t space = line.find(' ');
  std::string macro = line.substr(
      1, space == std::string::npos ? std::string::npos : space - 1);
  static const char* const kSingle[] = {"B", "I", "R"};
  static const char* const kAlternating[] = {"BR", "RB", "BI",
                                             "IB", "IR", "RI"};
  bool single = false, alternating = false;
  for (const char* m : kSingle)
    single = single || macro == m;
  for (const char* m : kAlternating)
    alternating = alternating || macro == m;
  if (!single && !alternating)
    return false;
  // The arguments, split at spaces outside double quotes.
  std::vector<std::string> args;
  std::string arg;
  bool quoted = false, any = false;
  for (size_t i = space == std::string::npos ? line.size() : space + 1;
       i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any || !arg.empty())
        args.push_back(arg);
      arg.clear();
      any = false;
    } else {
      arg += c;
    }
  }
  if (any || !arg.empty())
    args.push_back(arg);
  text->clear();
  for (size_t i = 0; i < args.size(); ++i)
    *text += (single && i > 0 ? " " : "") + args[i];
  return true;
}

// The entries of the man page's EXIT STATUS section: ".TP", then
// ".B 0x100A (42) drBadHeader", then the meaning up to the next request
// other than a font change.
std::vector<TDocRow> ManRows(const std::string& text) {
  std::vector<TDocRow> rows;
  std::vector<std::string> lines = SplitLines(text);
  bool inSection = false;
  TDocRow* open = nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (StartsWith(line, ".SH ")) {
      inSection = line == ".SH EXIT STATUS";
      open = nullptr;
      continue;
    }
    if (!inSection)
      continue;
    if (StartsWith(line, ".B 0x")) {
      std::istringstream head(line.substr(3));
      TDocRow row;
      std::string status;
      head >> row.Code >> status >> row.Name;
      std::string more;
      if (status.size() < 3 || status.front() != '(' || status.back() != ')' ||
          row.Name.empty() || (head >> more)) {
        ADD_FAILURE() << "doc/decls.1:" << i + 1
                      << ": not \".B code (status) name\"";
        open = nullptr;
        continue;
      }
      row.Status = status.substr(1, status.size() - 2);
      row.Line = static_cast<int>(i + 1);
      rows.push_back(row);
      open = &rows.back();
      continue;
    }
    std::string shown = line;
    if (StartsWith(line, ".") && !FontMacroText(line, &shown)) {
      open = nullptr;
      continue;
    }
    if (open == nullptr)
      continue;
    shown = RoffUnescape(shown);
    if (!shown.empty())
      open->Meaning += (open->Meaning.empty() ? "" : " ") + shown;
  }
  return rows;
}

// Holds the rows of a document to kResultTable. marks: whether the
// document shows the `` marks of the table's meanings.
void ExpectEveryCode(const std::vector<TDocRow>& rows, const char* document,
                     bool marks) {
  ASSERT_FALSE(rows.empty()) << document << ": no exit-status table found";
  std::map<std::string, const TDocRow*> byName;
  for (const TDocRow& row : rows) {
    if (!byName.emplace(row.Name, &row).second)
      ADD_FAILURE() << document << ":" << row.Line << ": " << row.Name
                    << " is listed twice";
    bool known = false;
    for (const TResultInfo& code : kResultTable)
      known = known || row.Name == code.Name;
    if (!known)
      ADD_FAILURE() << document << ":" << row.Line << ": " << row.Name
                    << " is no status code of the program";
  }
  for (const TResultInfo& code : kResultTable) {
    auto found = byName.find(code.Name);
    if (found == byName.end()) {
      ADD_FAILURE() << document << " misses " << ResultName(code.Code);
      continue;
    }
    const TDocRow& row = *found->second;
    SCOPED_TRACE(std::string(document) + ":" + std::to_string(row.Line) + ": " +
                 code.Name);
    char hex[16];
    snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(code.Code));
    EXPECT_EQ(hex, row.Code);
    EXPECT_EQ(std::to_string(PosixExitStatus(code.Code)), row.Status);
    EXPECT_EQ(marks ? code.Meaning : WithoutMarks(code.Meaning), row.Meaning);
  }
}

TEST(DocsTest, ReadmeExitStatusTableGivesEveryCode) {
  std::string readme = ReadSource("README.md");
  ASSERT_FALSE(readme.empty()) << "cannot read README.md";
  ExpectEveryCode(ReadmeRows(readme), "README.md", true);
}

TEST(DocsTest, ManPageExitStatusGivesEveryCode) {
  std::string man = ReadSource("doc/decls.1");
  ASSERT_FALSE(man.empty()) << "cannot read doc/decls.1";
  ExpectEveryCode(ManRows(man), "doc/decls.1", false);
}

}  // namespace
