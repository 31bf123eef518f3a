// Starts a Windows program under Wine with the environment a test asked for. Wine sets USERPROFILE,
// APPDATA, LOCALAPPDATA, TEMP, TMP and PATH from its prefix and drops HOME, so the test harness
// passes its changes through variables that Wine leaves alone:
//   CORVANE_WINE_SET_<NAME>=value   sets NAME
//   CORVANE_WINE_UNSET_<NAME>=      removes NAME
//   CORVANE_WINE_PID_FILE=path      receives the started program's process id
// Usage: wine corvane_wine_launcher.exe PROGRAM. The program inherits the standard streams; the
// launcher ends with its exit status.
#define WIN32_LEAN_AND_MEAN
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <string>
#include <vector>

namespace {

const std::wstring setPrefix = L"CORVANE_WINE_SET_";
const std::wstring unsetPrefix = L"CORVANE_WINE_UNSET_";
const std::wstring pidFileName = L"CORVANE_WINE_PID_FILE";

bool startsWith(const std::wstring& text, const std::wstring& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::wstring quoted(const std::wstring& argument) {
  std::wstring line = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  return line + L"\"";
}

}  // namespace

int wmain() {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!arguments || count < 2) return 125;
  std::wstring program = arguments[1];

  std::vector<std::wstring> entries;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; entry && *entry; entry += wcslen(entry) + 1) {
    entries.emplace_back(entry);
  }
  FreeEnvironmentStringsW(block);

  std::wstring pidFile;
  for (const auto& entry : entries) {
    auto eq = entry.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    std::wstring name = entry.substr(0, eq);
    std::wstring value = entry.substr(eq + 1);
    if (startsWith(name, setPrefix)) {
      SetEnvironmentVariableW(name.substr(setPrefix.size()).c_str(), value.c_str());
    } else if (startsWith(name, unsetPrefix)) {
      SetEnvironmentVariableW(name.substr(unsetPrefix.size()).c_str(), nullptr);
    } else if (name == pidFileName) {
      pidFile = value;
    } else {
      continue;
    }
    SetEnvironmentVariableW(name.c_str(), nullptr);
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::wstring line = quoted(program);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &info)) {
    return 127;
  }
  CloseHandle(info.hThread);
  // The launcher's own copies must not keep the pipes open once the program has closed them.
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = GetStdHandle(which);
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }

  if (!pidFile.empty()) {
    std::string text = std::to_string(info.dwProcessId);
    std::wstring partial = pidFile + L".part";
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
      CloseHandle(file);
      MoveFileExW(partial.c_str(), pidFile.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
  }

  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(info.hProcess, &status);
  return static_cast<int>(status);
}
