// Stands in for claude.exe in the Windows tests: prints how long its last argument (the prompt)
// arrived, how many double quotes it holds, and the length of the whole command line it was
// given, so a test can tell a line that reached the program whole from one that was cut.
// Usage: claude.exe ... PROMPT
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int count, wchar_t** arguments) {
  if (count < 2) return 125;
  const wchar_t* prompt = arguments[count - 1];
  std::size_t quotes = 0;
  for (const wchar_t* c = prompt; *c; ++c) quotes += *c == L'"';
  std::printf("prompt of %zu characters (%zu quotes) in a command line of %zu\n",
              std::wcslen(prompt), quotes, std::wcslen(GetCommandLineW()));
  return 0;
}
