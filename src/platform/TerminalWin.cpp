#include "platform/Terminal.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cwchar>

#include <io.h>
#include <stdio.h>

#include "platform/WideNames.h"

bool StandardErrorIsTerminal() {
  return _isatty(_fileno(stderr)) != 0;
}

int TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
    return 0;
  // The window, not the buffer: a line wider than the window scrolls out
  // of sight even where the buffer is wider and does not wrap it.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

void IgnoreWriteSignals() {}

bool WriteText(FILE* stream, const std::string& text) {
  const int fd = _fileno(stream);
  HANDLE handle = fd < 0 ? INVALID_HANDLE_VALUE
                         : reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode;
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
    // A file or a pipe: the bytes it always got, and UTF-8 for a line the
    // code page cannot hold.
    const TShownText shown =
        ShownText(text, UserPaths().Utf8(), AnsiCodePage());
    if (!shown.Wide)
      return fwrite(shown.Bytes.data(), 1, shown.Bytes.size(), stream) ==
             shown.Bytes.size();
    const std::string utf8 = Utf16ToUtf8(shown.Text);
    return fwrite(utf8.data(), 1, utf8.size(), stream) == utf8.size();
  }
  // A console window shows bytes in a code page of its own (the OEM one,
  // not the ANSI one the names are in), but UTF-16 as it is. What the
  // stream holds goes first, so the lines keep their order.
  if (fflush(stream) != 0)
    return false;
  const std::u16string text16 =
      ConsoleText(text, UserPaths().Utf8(), AnsiCodePage());
  const std::wstring wide(text16.begin(), text16.end());
  for (size_t at = 0; at < wide.size();) {
    const DWORD part =
        static_cast<DWORD>(std::min<size_t>(wide.size() - at, 8192));
    DWORD put = 0;
    if (!WriteConsoleW(handle, wide.data() + at, part, &put, nullptr) ||
        put == 0)
      return false;
    at += put;
  }
  return true;
}

void HoldWindowOpen() {
  // Two places are enough to tell one process from more.
  DWORD processes[2];
  DWORD mode;
  if (GetConsoleProcessList(processes, 2) != 1 ||
      !GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode))
    return;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE)
    return;
  static const wchar_t kPrompt[] = L"\nPress any key to close this window.";
  DWORD put = 0;
  WriteConsoleW(out, kPrompt, static_cast<DWORD>(wcslen(kPrompt)), &put,
                nullptr);
  CloseHandle(out);
  // Keys pressed while the run went do not count.
  FlushConsoleInputBuffer(in);
  INPUT_RECORD record;
  DWORD got = 0;
  while (ReadConsoleInputW(in, &record, 1, &got) && got == 1)
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown)
      break;
}
