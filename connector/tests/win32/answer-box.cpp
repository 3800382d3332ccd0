// Plays the user in the Windows tests: answers the connector's message boxes one after the
// other, as a person would, so that the program under test needs no answering switch.
//
//   answer-box.exe FOLDER [--run PROGRAM [--with ARGUMENT]] ACTION...
//
// ACTION is "oui", "non" or "ok": wait for the next box titled "Connecteur Tolvenar", write its
// text to FOLDER\box-N.txt (UTF-8), then press that button, which the box must have; or
// "menu-last": open the tray icon's menu and choose its last item ("Quitter").
// With --run, PROGRAM is started first, without arguments, and its end is awaited after the
// last action. FOLDER\result.txt says "ok" or what went wrong; each wait gives up after 60 s.
// Run it in the Wine desktop of the program under test: windows are only found there.
#include <windows.h>

#include <string>
#include <vector>

namespace {

constexpr DWORD WAIT_MS = 60000;
constexpr UINT ICON_MESSAGE = 0x8001;
const wchar_t* const CAPTION = L"Connecteur Tolvenar";

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Written beside, then moved in: the test script never reads half a file.
bool writeFile(const std::wstring& path, const std::string& bytes) {
  const std::wstring partial = path + L".part";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool wrote = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                     written == bytes.size();
  CloseHandle(file);
  return wrote && MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

template <class Found>
HWND waitFor(Found found) {
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < WAIT_MS) {
    if (HWND window = found()) return window;
    Sleep(50);
  }
  return nullptr;
}

bool waitGone(HWND window) {
  return waitFor([&]() -> HWND { return IsWindow(window) ? nullptr : window; }) != nullptr;
}

// A message box is a dialog of the standard class; the tray's own hidden window has the same title.
HWND visibleBox() {
  HWND box = FindWindowW(L"#32770", CAPTION);
  return box && IsWindowVisible(box) ? box : nullptr;
}

// The box's message is its static control with the longest text (the icon's has none).
std::wstring boxText(HWND box) {
  std::wstring best;
  for (HWND child = FindWindowExW(box, nullptr, L"Static", nullptr); child;
       child = FindWindowExW(box, child, L"Static", nullptr)) {
    const int length = GetWindowTextLengthW(child);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(child, text.data(), length + 1)));
    if (text.size() > best.size()) best = text;
  }
  return best;
}

std::string answerBox(const std::wstring& folder, int number, int button) {
  HWND box = waitFor(visibleBox);
  if (!box) return "aucune boîte « Connecteur Tolvenar » en 60 s (boîte " + std::to_string(number) + ")";
  const std::wstring text = boxText(box);
  if (!writeFile(folder + L"\\box-" + std::to_wstring(number) + L".txt", utf8(text))) return "écriture du texte impossible";
  HWND control = GetDlgItem(box, button);
  if (!control) return "la boîte " + std::to_string(number) + " n'a pas ce bouton : " + utf8(text);
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), reinterpret_cast<LPARAM>(control));
  if (!waitGone(box)) return "la boîte " + std::to_string(number) + " reste ouverte";
  return {};
}

// The menu that a click on the icon opens; its items belong to the tray process, so the
// choice is made with the keyboard: Up from no selection lands on the last item.
std::string chooseLastMenuItem() {
  HWND tray = waitFor([] { return FindWindowW(L"TolvenarTrayWindow34", CAPTION); });
  if (!tray) return "fenêtre du connecteur introuvable en 60 s";
  PostMessageW(tray, ICON_MESSAGE, 1, WM_RBUTTONUP);
  HWND menu = waitFor([]() -> HWND {
    HWND found = FindWindowW(L"#32768", nullptr);
    return found && IsWindowVisible(found) ? found : nullptr;
  });
  if (!menu) return "le menu de l'icône ne s'ouvre pas";
  PostMessageW(menu, WM_KEYDOWN, VK_UP, 0);
  PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
  if (!waitGone(menu)) return "le menu de l'icône reste ouvert";
  return {};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  const std::wstring folder = argv[1];
  int next = 2;
  PROCESS_INFORMATION program{};
  std::string failure;
  if (std::wstring(argv[next]) == L"--run" && next + 1 < argc) {
    std::wstring command = L"\"" + std::wstring(argv[next + 1]) + L"\"";
    next += 2;
    // --with ARGUMENT: the program's one argument (the removal's "--uninstall").
    if (next + 1 < argc && std::wstring(argv[next]) == L"--with") {
      command += L" " + std::wstring(argv[next + 1]);
      next += 2;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &program)) {
      failure = "lancement impossible (" + std::to_string(GetLastError()) + ")";
    }
  }
  int boxes = 0;
  for (int i = next; failure.empty() && i < argc; ++i) {
    const std::wstring action = argv[i];
    if (action == L"oui") failure = answerBox(folder, ++boxes, IDYES);
    else if (action == L"non") failure = answerBox(folder, ++boxes, IDNO);
    else if (action == L"ok") failure = answerBox(folder, ++boxes, IDOK);
    else if (action == L"menu-last") failure = chooseLastMenuItem();
    else failure = "action inconnue : " + utf8(action);
  }
  if (failure.empty() && program.hProcess && WaitForSingleObject(program.hProcess, WAIT_MS) != WAIT_OBJECT_0) {
    failure = "le programme lancé ne s'est pas terminé en 60 s";
  }
  if (program.hProcess) {
    CloseHandle(program.hProcess);
    CloseHandle(program.hThread);
  }
  writeFile(folder + L"\\result.txt", failure.empty() ? "ok" : "échec : " + failure);
  return failure.empty() ? 0 : 1;
}
