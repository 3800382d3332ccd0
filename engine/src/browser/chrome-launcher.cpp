/*
 * Finds Chrome on the machine, starts it on a dedicated profile with a DevTools port, or takes
 * over one already running there, and hands back a connected cdp::Browser. Both routes meet in the
 * DevToolsActivePort file of the profile, whose text must pass devToolsEndpoint before anything
 * connects. adoptChrome has to run before launchChrome, because launchChrome deletes that file
 * first. Only a launched Chrome comes with a process handle and a watcher; an adopted one is
 * followed through its socket alone.
 */
#include "browser/chrome-launcher.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "browser/cdp.hpp"
#include "platform/platform.hpp"
#include "util/errors.hpp"
#include "platform/process.hpp"
#include "util/text.hpp"

namespace tolvenar {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Adds a separator only where the text so far lacks one, so "C:\" and "Google" give "C:\Google".
// An empty first part adds no leading separator.
std::string join(Os os, std::initializer_list<std::string> parts) {
  const char sep = os == Os::Windows ? '\\' : '/';
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty() && out.back() != sep) out += sep;
    out += part;
  }
  return out;
}

// Cuts at either kind of slash whatever the system; a path ending in one yields an empty name,
// which matches no Chrome name in chromePath.
std::string fileName(const std::string& path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Nullopt covers both a file that cannot be opened and one whose text is refused, which lets
// launchChrome poll with it while Chrome is still starting.
std::optional<std::string> readEndpoint(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // The longest text devToolsEndpoint accepts has 5 port digits and a path of 18 + 64 characters,
  // so 256 bytes hold it with its line ends.
  std::string text(256, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));  // the real file holds two short lines
  text.resize(static_cast<std::size_t>(in.gcount()));
  return devToolsEndpoint(text);
}

// Empty text fails too; devToolsEndpoint relies on this before it calls front() and stoi on the
// port.
bool allOf(const std::string& text, const char* allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

// The socket usually tells when Chrome ends; a process that vanishes without closing it
// (frozen, killed with its children) is noticed here.
asio::awaitable<void> watchProcess(std::shared_ptr<platform::ChildProcess> process, std::weak_ptr<cdp::Browser> weak) {
  // The coroutine runs detached, so its parameters are taken by value and live in its own frame.
  // The browser is held weakly, otherwise the watcher itself would keep the connection alive.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(500ms);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The strong reference lasts for one round only and is released before the next wait. The
    // watch ends within about 500 ms of the browser being dropped or disconnected.
    auto browser = weak.lock();
    if (!browser || !browser->connected()) co_return;
    if (process->exitStatus()) {
      // Makes every waiting call fail as Disconnected at once instead of running into its own time
      // limit.
      browser->disconnect("Chrome fermé ou arrêté : le processus du navigateur est terminé.");
      co_return;
    }
  }
}

}  // namespace

// Shown alone when adoptChrome times out, and appended to the exit code when launchChrome sees its
// process end early.
const char* const CHROME_NOT_ANSWERING =
    "Google Chrome Hiboutik est déjà ouvert mais ne répond pas au connecteur. Ferme la fenêtre Chrome du connecteur "
    "(celle où tu te connectes à Hiboutik), puis réessaie.";

std::optional<std::string> devToolsEndpoint(const std::string& portFileText) {
  std::string port, path;
  std::size_t lineEnd = portFileText.find('\n');
  if (lineEnd == std::string::npos) return std::nullopt;
  port = portFileText.substr(0, lineEnd);
  const std::size_t pathEnd = portFileText.find('\n', lineEnd + 1);
  path = portFileText.substr(lineEnd + 1, pathEnd == std::string::npos ? std::string::npos : pathEnd - lineEnd - 1);
  if (!port.empty() && port.back() == '\r') port.pop_back();
  if (!path.empty() && path.back() == '\r') path.pop_back();
  // Only a browser endpoint on a real port: the file is read from disk, and what it names is
  // the only place the engine ever connects to.
  if (!allOf(port, "0123456789") || port.size() > 5 || port.front() == '0' || std::stoi(port) > 65535) return std::nullopt;
  const std::string browserPath = "/devtools/browser/";
  // The identifier must have 1 to 64 characters, hex digits or dashes, so no further slash, query
  // or host can slip into the address.
  if (!path.starts_with(browserPath) || path.size() > browserPath.size() + 64 ||
      !allOf(path.substr(browserPath.size()), "0123456789abcdefABCDEF-")) {
    return std::nullopt;
  }
  return "ws://127.0.0.1:" + port + path;
}

// Nullopt means there is nothing to take over and the caller may launch; a Chrome that is there
// but silent throws instead, since a second launch on the same profile would not help.
asio::awaitable<std::optional<LaunchedChrome>> adoptChrome(asio::io_context& io, const std::string& profileDir,
                                                            std::chrono::milliseconds limit) {
  const fs::path endpointFile = platform::pathFromUtf8(profileDir) / "DevToolsActivePort";
  std::error_code ec;
  if (!fs::exists(endpointFile, ec)) co_return std::nullopt;
  const std::optional<std::string> endpoint = readEndpoint(endpointFile);
  bool stale = !endpoint;
  if (endpoint) {
    try {
      auto browser = co_await cdp::Browser::connect(io, *endpoint, limit);
      // The null process marks a Chrome this engine did not start: there is no exit status to
      // poll, hence no watchProcess.
      co_return LaunchedChrome{nullptr, browser};
    } catch (const cdp::CdpError& e) {
      // A Chrome that takes the connection but does not answer it in time cannot be driven.
      // Nothing listening, or an upgrade refused by another program on a port freed by ours,
      // means the file outlived its browser.
      if (e.kind() == cdp::FailureKind::Timeout) throw UserError(CHROME_NOT_ANSWERING);
      stale = true;
    }
  }
  // Reached for unreadable text or a failed connection, but not after a timeout, which leaves the
  // file in place. A failed removal is ignored.
  if (stale) fs::remove(endpointFile, ec);
  co_return std::nullopt;
}

Os currentOs() {
#ifdef _WIN32
  return Os::Windows;
#else
  return Os::Other;
#endif
}

// The first candidate that passes wins, with the two environment overrides ahead of the standard
// locations. An override naming another program is skipped, not reported, and the search goes on.
std::optional<std::string> chromePath(const EnvLookup& env, const FileTest& exists, Os os) {
  std::vector<std::string> candidates;
  auto add = [&](const std::optional<std::string>& value) { candidates.push_back(value.value_or("")); };
  add(env("HIBOUTIK_BROWSER"));
  add(env("PUPPETEER_EXECUTABLE_PATH"));
  if (os == Os::Windows) {
    const auto programFiles = env("ProgramFiles");
    const auto programFilesX86 = env("ProgramFiles(x86)");
    candidates.push_back(join(os, {programFiles && !programFiles->empty() ? *programFiles : "C:\\Program Files", "Google",
                                   "Chrome", "Application", "chrome.exe"}));
    candidates.push_back(join(os, {programFilesX86 && !programFilesX86->empty() ? *programFilesX86
                                                                                : "C:\\Program Files (x86)",
                                   "Google", "Chrome", "Application", "chrome.exe"}));
    if (const auto local = env("LOCALAPPDATA")) {
      candidates.push_back(join(os, {*local, "Google", "Chrome", "Application", "chrome.exe"}));
    }
  } else {
    candidates.push_back("/usr/bin/google-chrome");
    candidates.push_back("/usr/bin/google-chrome-stable");
  }
  for (const auto& candidate : candidates) {
    if (candidate.empty()) continue;
    const std::string name = lowerAscii(fileName(candidate));
    const bool chrome = os == Os::Windows ? name == "chrome.exe" : name == "google-chrome" || name == "google-chrome-stable";
    // The name is compared in lower case, so "Chrome.EXE" passes on Windows, and the disk is asked
    // only about paths with an accepted name.
    if (chrome && exists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> chromePath() {
  return chromePath(platform::getEnv, [](const std::string& p) {
    // With an error code, a path that cannot be examined counts as absent instead of throwing.
    std::error_code ec;
    return fs::is_regular_file(platform::pathFromUtf8(p), ec);
  }, currentOs());
}

// LOCALAPPDATA is looked up on either system and wins when set; otherwise a home of "/home/u"
// gives the root "/home/u/.config".
std::string chromeProfileDir(const EnvLookup& env, Os os, const std::string& home) {
  const auto local = env("LOCALAPPDATA");
  const std::string root = local ? *local : join(os, {home, ".config"});
  return join(os, {root, "Ambrelot", "browser-profile-chrome"});
}

std::string chromeProfileDir() {
  return chromeProfileDir(platform::getEnv, currentOs(), platform::pathToUtf8(platform::homeDir()));
}

// The profile and debugging port switches are left out here because launchChrome adds them itself.
ChromeLaunchOptions chromeLaunchOptions(const std::string& executablePath, const std::string& profileDir) {
  ChromeLaunchOptions options;
  options.executablePath = executablePath;
  options.userDataDir = profileDir;
  options.args = {"--window-size=1460,900", "--no-first-run", "--no-default-browser-check"};
  return options;
}

// Throws if Chrome ends early, opens no endpoint within startLimit, or refuses the connection; in
// the last two cases the started process is killed first, so it does not stay behind holding the
// profile.
asio::awaitable<LaunchedChrome> launchChrome(asio::io_context& io, const ChromeLaunchOptions& options,
                                             std::chrono::milliseconds startLimit) {
  const fs::path profile = platform::pathFromUtf8(options.userDataDir);
  const fs::path endpointFile = profile / "DevToolsActivePort";
  std::error_code ec;
  fs::remove(endpointFile, ec);  // a stale copy would point at a browser long gone

  std::vector<std::string> args = options.args;
  args.push_back("--user-data-dir=" + options.userDataDir);
  // Port 0 lets Chrome choose a free port, which it then writes to DevToolsActivePort, the file
  // polled below.
  args.push_back("--remote-debugging-port=0");
  std::shared_ptr<platform::ChildProcess> process =
      platform::ChildProcess::start(platform::pathFromUtf8(options.executablePath), args);

  asio::steady_timer timer(io);
  const auto deadline = std::chrono::steady_clock::now() + startLimit;
  std::optional<std::string> endpoint;
  // The file is read before the exit status and the deadline are checked, so an endpoint that
  // appears during the last wait still counts.
  while (!(endpoint = readEndpoint(endpointFile))) {
    if (const auto status = process->exitStatus()) {
      // Chrome hands its command line over to a Chrome already running on the profile and
      // ends: that one did not let the engine take it over.
      throw std::runtime_error("Chrome s’est arrêté dès son lancement (code " + std::to_string(*status) + "). " +
                               CHROME_NOT_ANSWERING);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      process->kill();
      // Whole seconds only: a limit of 1500 ms is reported as 1 s.
      throw std::runtime_error("Chrome n’a pas ouvert son canal de contrôle en " +
                               std::to_string(startLimit.count() / 1000) + " s (DevToolsActivePort absent).");
    }
    timer.expires_after(50ms);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  std::shared_ptr<cdp::Browser> browser;
  try {
    // startLimit no longer applies here; connect uses its own default limit.
    browser = co_await cdp::Browser::connect(io, *endpoint);
  } catch (const std::exception& e) {
    process->kill();
    throw std::runtime_error(std::string("Connexion au canal de contrôle de Chrome impossible : ") + e.what());
  }
  // Started only once connected, since watchProcess stops as soon as it finds the browser not
  // connected.
  asio::co_spawn(io, watchProcess(process, browser), asio::detached);
  co_return LaunchedChrome{process, browser};
}

}  // namespace tolvenar
