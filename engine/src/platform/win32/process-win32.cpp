/*
 * Starts a program as a detached child process and hands back an object that can poll it or end
 * it. The UTF-8 arguments are widened to UTF-16 and quoted into one command line, since Windows
 * passes a single string and the child splits it again. The process handle then belongs to the
 * returned object until its destructor.
 */
#include <windows.h>

#include <system_error>

#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/win32/windows-error.hpp"

namespace tolvenar::platform {
namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Quoting of one argument as CommandLineToArgvW reads it back.
std::wstring quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only before a quote: a\"b has one before it, so 1 * 2 + 1 = 3
    // are written, then the quote.
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  // The closing quote follows, so trailing backslashes are doubled, or the last one would escape
  // it.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

// Sole owner of the process handle; while it stays open, the exit code can still be read after the
// process has ended.
class WinChild final : public ChildProcess {
 public:
  explicit WinChild(HANDLE process) : process_(process) {}
  ~WinChild() override { CloseHandle(process_); }

  std::optional<int> exitStatus() override {
    DWORD code = 0;
    // The zero timeout polls without blocking. The wait decides whether the process has ended,
    // because GetExitCodeProcess also succeeds on a running one, with STILL_ACTIVE.
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0 || !GetExitCodeProcess(process_, &code)) return std::nullopt;
    return static_cast<int>(code);
  }

  void kill() override {
    if (!exitStatus()) TerminateProcess(process_, 1);
  }

 private:
  HANDLE process_;
};

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args) {
  std::wstring line = quote(program.wstring());
  for (const auto& a : args) line += L" " + quote(widen(a));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line, hence the mutable buffer.
  if (!CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, FALSE,
                      CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS, nullptr, nullptr, &startup, &info)) {
    throw std::system_error(windowsError(GetLastError()), pathToUtf8(program));
  }
  CloseHandle(info.hThread);
  return std::make_unique<WinChild>(info.hProcess);
}

}  // namespace tolvenar::platform
