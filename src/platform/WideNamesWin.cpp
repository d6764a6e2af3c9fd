// The code page of the system and the command line as UTF-16.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/WideNames.h"

#include <algorithm>
#include <cwchar>

namespace {

class TAnsiCodePage : public TCodePage {
 public:
  std::u16string Widen(const std::string& bytes) const override {
    if (bytes.empty())
      return std::u16string();
    const int size = static_cast<int>(bytes.size());
    int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, nullptr, 0);
    std::wstring wide(static_cast<size_t>(std::max(n, 0)), L'\0');
    if (n > 0)
      MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, &wide[0], n);
    return std::u16string(wide.begin(), wide.end());
  }

  bool Narrow(const std::u16string& text, std::string* bytes) const override {
    bytes->clear();
    if (text.empty())
      return true;
    const std::wstring wide(text.begin(), text.end());
    const int size = static_cast<int>(wide.size());
    int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), size, nullptr, 0,
                                nullptr, nullptr);
    if (n <= 0)
      return false;
    bytes->resize(static_cast<size_t>(n));
    WideCharToMultiByte(CP_ACP, 0, wide.data(), size, &(*bytes)[0], n, nullptr,
                        nullptr);
    // A character the code page lacks comes back as another one (its best
    // fit, or '?'), whatever the code page, a UTF-8 one included.
    return Widen(*bytes) == text;
  }
};

}  // namespace

const TCodePage& AnsiCodePage() {
  static const TAnsiCodePage cp;
  return cp;
}

unsigned AnsiCodePageNumber() {
  return GetACP();
}

std::vector<std::string> UserArguments(int argc, wchar_t** argv) {
  std::vector<std::u16string> wide;
  for (int i = 1; i < argc; ++i)
    wide.emplace_back(argv[i], argv[i] + wcslen(argv[i]));
  // The current directory is a user path too: relative names hang on it.
  std::wstring cwd(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), &cwd[0]);
    if (n < cwd.size()) {
      cwd.resize(n);
      break;
    }
    cwd.resize(n + 1);
  }
  const TCodePage& cp = AnsiCodePage();
  std::vector<std::string> args;
  bool held = true;
  std::string bytes;
  for (const std::u16string& arg : wide) {
    held = cp.Narrow(arg, &bytes) && held;
    args.push_back(bytes);
  }
  held = cp.Narrow(std::u16string(cwd.begin(), cwd.end()), &bytes) && held;
  if (held)
    return args;
  UserPaths().SetUtf8(true);
  args.clear();
  for (const std::u16string& arg : wide) {
    args.push_back(Utf16ToUtf8(arg));
    UserPaths().Note(args.back());
  }
  return args;
}
