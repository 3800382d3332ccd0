/*
 * Runs tray mode on one thread: a window that is never shown receives icon clicks, timers and
 * posted messages, and wndproc turns them into calls on the Supervisor. tray() takes the session's
 * lock, creates the window, fills in the icon, builds the engine, then tries to add the icon; the
 * engine starts only once the icon is there. From then on the handlers read the engine through
 * snapshot() and answer with a tip, a balloon, a menu or a box. They share the variables below, so
 * the window must exist before the icon, and the icon before the engine starts.
 */
#include "win32/win32.hpp"

#include <shellapi.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "core/paths.hpp"
#include "core/tray-ui.hpp"
#include "deployment-defaults.hpp"

namespace tolvenar::connector::win32 {

namespace {

const wchar_t* const WINDOW_CLASS = L"TolvenarTrayWindow34";
const wchar_t* const WINDOW_TITLE = L"Connecteur Tolvenar";

// Tray mode's process-wide pieces; only the main thread touches them.
HWND window = nullptr;
// hWnd and uID tell the shell which icon is meant; uFlags is set anew before the icon is added or
// changed, since it says which of the other fields count.
NOTIFYICONDATAW icon{};
// Zero until registered. wndproc tests for that first, because zero is also WM_NULL, which
// showMenu() posts.
UINT taskbarMessage = 0;
std::unique_ptr<WinSystem> systemLayer;
std::unique_ptr<Supervisor> engine;

constexpr UINT_PTR ICON_TIMER = 1;
// The engine's finished work is read this often while it runs; a night's route ends once.
constexpr UINT_PTR NOTICE_TIMER = 2;
constexpr UINT NOTICE_PERIOD_MS = 5000;
std::unique_ptr<NoticeWatcher> notices;
// Waiting ends in Shown or GaveUp and nothing leads back. retryIcon() acts in Waiting only, so it
// cannot start the engine a second time.
enum class IconState { Waiting, Shown, GaveUp };
IconState iconState = IconState::Waiting;
int iconAttemptsLeft = 0;
TrayOptions trayOptions;

const std::string ICON_FAILURE =
    "Impossible d'afficher l'icône Tolvenar dans la zone de notification Windows. Redémarre l'Explorateur Windows puis "
    "relance le connecteur.";

// The first call gives the size with the terminating zero, the second the length without it, and
// the last resize drops the spare character: for "abc", 4 then 3. An unset variable, or a name w()
// cannot convert, gives nullopt.
std::optional<std::string> environment(const std::string& name) {
  const auto wide = w(name);
  if (!wide) return std::nullopt;
  const DWORD size = GetEnvironmentVariableW(wide->c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(wide->c_str(), value.data(), size));
  return narrow(value);
}

Paths places() { return paths(environment); }

std::string portalOrigin() {
  return environment("TOLVENAR_PORTAL_ALT_ORIGIN").value_or(TOLVENAR_DEFAULT_PORTAL_ALT_ORIGIN);
}

// Copies a text into a fixed field, cut to leave room for the terminating zero.
template <std::size_t N>
void setField(wchar_t (&field)[N], const std::string& text) {
  // A text that cannot be converted leaves the field empty. lstrcpynW counts the zero in N, so a
  // field of 64 keeps at most 63 characters.
  const std::wstring wide = w(text).value_or(L"");
  lstrcpynW(field, wide.c_str(), static_cast<int>(N));
}

bool addTray() {
  icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  icon.uCallbackMessage = ICON_MESSAGE;
  setField(icon.szTip, STARTING_TIP);
  return Shell_NotifyIconW(NIM_ADD, &icon) != 0;
}

bool showIcon() { return trayOptions.addIcon ? trayOptions.addIcon() : addTray(); }

// The engine starts once the icon is there to tell its phases.
void iconShown() {
  KillTimer(window, ICON_TIMER);
  iconState = IconState::Shown;
  engine->start();
  SetTimer(window, NOTICE_TIMER, NOTICE_PERIOD_MS, nullptr);
}

// On the window's thread, like every other use of the icon; a loopback reading is quick, and
// its limit keeps a stalled engine from holding the menu for long.
void pollNotices() {
  // Phase and token come from one snapshot, so the token used is the one that went with READY.
  const Snapshot now = engine->snapshot();
  if (now.phase == phase::READY) notices->poll(now.token);
}

// Reached by the timer and by the taskbar's return, and each failed call uses up one attempt. With
// 60 attempts and a pause of one second, the sixtieth failure here brings the count to 0 and ends
// the wait after about a minute.
void retryIcon() {
  if (iconState != IconState::Waiting) return;
  if (showIcon()) {
    iconShown();
    return;
  }
  if (--iconAttemptsLeft > 0) return;
  // Timer and state are settled before the box opens: its loop goes on dispatching messages, and a
  // tick would otherwise come back here and open another box.
  KillTimer(window, ICON_TIMER);
  iconState = IconState::GaveUp;
  // Shown while the loop still runs: once the window is destroyed, the quit message it posts
  // would end the box's own loop before the box appears.
  errorMsg(ICON_FAILURE);
  DestroyWindow(window);
}

void tip(const std::string& text) {
  icon.uFlags = NIF_TIP;
  setField(icon.szTip, text);
  Shell_NotifyIconW(NIM_MODIFY, &icon);
}

void balloon(const std::string& text) {
  icon.uFlags = NIF_INFO;
  setField(icon.szInfo, text);
  setField(icon.szInfoTitle, "Connecteur Tolvenar");
  icon.dwInfoFlags = NIIF_INFO;
  icon.uTimeout = 4000;
  Shell_NotifyIconW(NIM_MODIFY, &icon);
}

void openPortalNow() {
  const auto failure = openPortal(engine->snapshot().token, portalOrigin(),
                                  [](const std::string& address) { return launchFile(address); });
  if (failure) errorMsg(failure->text);
}

void showMenu() {
  HMENU popup = CreatePopupMenu();
  if (!popup) return;
  for (const auto& item : menuItems(engine->snapshot().phase)) {
    const auto text = w(item.text).value_or(L"");
    AppendMenuW(popup, item.flags, item.id, item.flags == MF_SEPARATOR_FLAG ? nullptr : text.c_str());
  }
  POINT cursor{};
  GetCursorPos(&cursor);
  // TrackPopupMenu needs its owner in the foreground, or a click elsewhere would not close the
  // menu; the WM_NULL posted afterwards belongs to the same documented arrangement.
  SetForegroundWindow(window);
  const auto chosen = static_cast<unsigned>(TrackPopupMenu(popup, TPM_RIGHTBUTTON | TPM_RETURNCMD, cursor.x, cursor.y, 0, window, nullptr));
  DestroyMenu(popup);
  PostMessageW(window, WM_NULL, 0, 0);

  const std::string token = engine->snapshot().token;
  switch (chosen) {
    case OPEN_PORTAL:
      openPortalNow();
      break;
    case COPY_CODE: {
      const auto status = request("GET", "/tray/status", token);
      if (const auto* failure = std::get_if<Failure>(&status)) {
        errorMsg(failure->text);
      } else if (const auto copied = clipboard(window, std::get<Status>(status).code)) {
        errorMsg(copied->text);
      } else {
        balloon("Code de liaison copié. Colle-le dans Collectes Hiboutik.");
      }
      break;
    }
    case RENEW_CODE:
      if (msg("Renouveler le code de liaison ? L'ancien code sera invalidé sur tous les onglets. Cette action est "
              "réservée aux périodes sans collecte.",
              BOX_QUESTION) == ANSWER_YES) {
        // The question can stay open for long, so the token is read after the answer and not taken
        // from above.
        const auto answer = request("POST", "/tray/rotate", engine->snapshot().token);
        if (const auto* failure = std::get_if<Failure>(&answer)) errorMsg(failure->text);
        else balloon("Nouveau code généré. Copie-le depuis le menu TL pour associer de nouveau Tolvenar.");
      }
      break;
    case STATE_REPORT: {
      const Snapshot now = engine->snapshot();
      msg(stateReport(now, request("GET", "/tray/status", now.token)), BOX_INFORMATION);
      break;
    }
    case OPEN_LOGS: {
      const std::string logs = places().logDir;
      std::error_code ignored;
      std::filesystem::create_directories(std::filesystem::path(w(logs).value_or(L"")), ignored);
      if (const auto failure = launchFile(logs)) errorMsg(failure->text);
      break;
    }
    case RESTART:
      engine->restart();
      break;
    case AUTOSTART_ON:
      if (const auto failure = autoSet(true, places().installedExe)) errorMsg(failure->text);
      else balloon("Démarrage automatique activé.");
      break;
    case AUTOSTART_OFF:
      autoSet(false, places().installedExe);
      balloon("Démarrage automatique désactivé.");
      break;
    case QUIT:
      engine->quit();
      // The window goes only if windowDestroyed() says so after quit(). Otherwise the loop runs
      // on, and STOP_MESSAGE can still end it later.
      if (engine->windowDestroyed()) DestroyWindow(window);
      break;
    default:
      break;
  }
}

LRESULT CALLBACK wndproc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_DESTROY:
      // Without this the icon would linger in the notification area after the process ends, until
      // the mouse passes over it.
      Shell_NotifyIconW(NIM_DELETE, &icon);
      PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      if (engine) {
        engine->quit();
        if (engine->windowDestroyed()) DestroyWindow(hwnd);
      }
      return 0;
    case ICON_MESSAGE:
      if (lParam == WM_LBUTTONUP || lParam == WM_RBUTTONUP) showMenu();
      else if (lParam == WM_LBUTTONDBLCLK) PostMessageW(hwnd, PORTAL_MESSAGE, 0, 0);
      return 0;
    case PHASE_MESSAGE: {
      // The phase is read now and not carried by the message, so several queued messages show the
      // latest one.
      const auto display = phaseDisplay(engine->snapshot());
      tip(display.tip);
      if (display.balloon) balloon(*display.balloon);
      return 0;
    }
    case STOP_MESSAGE:
      DestroyWindow(hwnd);
      return 0;
    case PORTAL_MESSAGE:
      openPortalNow();
      return 0;
    case UNINSTALL_MESSAGE:
      if (engine) {
        engine->quit(QuitAsk::Unattended);
        if (engine->windowDestroyed()) DestroyWindow(hwnd);
      }
      return 0;
    case WM_TIMER:
      if (wParam == ICON_TIMER) retryIcon();
      else if (wParam == NOTICE_TIMER) pollNotices();
      return 0;
    default:
      // Explorer broadcasts this after it restarts, when the icons of running programs are gone. A
      // shown icon is added again, a waiting one gets its next attempt at once, and after giving
      // up nothing is done.
      if (taskbarMessage != 0 && message == taskbarMessage) {
        if (iconState == IconState::Waiting) retryIcon();
        else if (iconState == IconState::Shown) showIcon();
        return 0;
      }
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

}  // namespace

// Posts and does not wait: true means the request was queued, not that the connector has quit.
bool askRunningToQuit() {
  HWND running = FindWindowW(WINDOW_CLASS, WINDOW_TITLE);
  return running && PostMessageW(running, UNINSTALL_MESSAGE, 0, 0);
}

std::optional<Failure> tray(bool open, const TrayOptions& options) {
  // 1. One connector per session; a second start may hand the portal request over.
  const Lock lock = mutex();
  // Another connector holds the lock. Without `open` there is nothing to do; with it the running
  // window gets the portal request, and if that window cannot be found the user is asked to try
  // again.
  if (!lock.obtained) {
    if (!open) return std::nullopt;
    if (HWND running = FindWindowW(WINDOW_CLASS, WINDOW_TITLE)) {
      PostMessageW(running, PORTAL_MESSAGE, 0, 0);
      return std::nullopt;
    }
    return Failure{"Le connecteur démarre. Réessaie depuis son icône TL."};
  }
  struct Releaser {
    const Lock& lock;
    ~Releaser() { release(lock); }
  } releaser{lock};

  // 2. to 4.
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = wndproc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = WINDOW_CLASS;
  if (!RegisterClassW(&windowClass)) return Failure{"Fenêtre de notification : " + systemErrorText(GetLastError())};
  window = CreateWindowExW(0, WINDOW_CLASS, WINDOW_TITLE, 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  if (!window) return Failure{"Fenêtre de notification : " + systemErrorText(GetLastError())};

  // 5. to 7.
  const std::wstring iconPath = w(places().iconFile).value_or(L"");
  auto handle = static_cast<HICON>(LoadImageW(nullptr, iconPath.c_str(), IMAGE_ICON, 16, 16, LR_LOADFROMFILE));
  if (!handle) handle = LoadIconW(nullptr, IDI_APPLICATION);
  icon = NOTIFYICONDATAW{};
  icon.cbSize = sizeof(NOTIFYICONDATAW);
  icon.hWnd = window;
  icon.uID = 1;
  icon.hIcon = handle;
  taskbarMessage = RegisterWindowMessageW(L"TaskbarCreated");

  // 8. to 10. Without a notification area yet (a logon still opening), the loop runs and
  // the icon is tried again; the engine waits for it.
  systemLayer = std::make_unique<WinSystem>(&window);
  engine = std::make_unique<Supervisor>(*systemLayer, environment, open);
  trayOptions = options;
  notices = std::make_unique<NoticeWatcher>(icon, shellNotify,
                                            TrayEndpoint{Supervisor::PORT, std::chrono::milliseconds(1000)});
  iconState = IconState::Waiting;
  if (showIcon()) {
    iconShown();
  } else {
    iconAttemptsLeft = std::max(1, options.iconAttempts);
    SetTimer(window, ICON_TIMER, static_cast<UINT>(options.iconPause.count()), nullptr);
  }

  // 11.
  MSG message;
  // GetMessageW returns 0 for the quit message and -1 on an error; both end the loop.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  // The supervisor's threads end with their engine; the process does not wait for them.
  engine.release();
  return std::nullopt;
}

}  // namespace tolvenar::connector::win32
