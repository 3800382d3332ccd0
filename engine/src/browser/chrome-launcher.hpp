#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace tolvenar {

namespace platform {
class ChildProcess;
}
namespace cdp {
class Browser;
}

enum class Os { Windows, Other };
Os currentOs();

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
using FileTest = std::function<bool(const std::string&)>;

// The installed Google Chrome (never Edge or another browser), or none.
std::optional<std::string> chromePath(const EnvLookup& env, const FileTest& exists, Os os);
std::optional<std::string> chromePath();

// The engine's own Chrome profile: LOCALAPPDATA (or ~/.config)/Ambrelot/browser-profile-chrome.
std::string chromeProfileDir(const EnvLookup& env, Os os, const std::string& home);
std::string chromeProfileDir();

struct ChromeLaunchOptions {
  std::string executablePath;
  std::string userDataDir;
  bool headless = false;
  bool defaultViewport = false;  // none: pages take the window's size
  std::vector<std::string> args;
  std::chrono::milliseconds protocolTimeout{120000};
};

ChromeLaunchOptions chromeLaunchOptions(const std::string& executablePath, const std::string& profileDir);

struct LaunchedChrome {
  std::shared_ptr<platform::ChildProcess> process;  // none for a Chrome taken over from an earlier engine
  std::shared_ptr<cdp::Browser> browser;
};

// The browser endpoint named by the text of a profile's DevToolsActivePort file (port, then
// path of the browser's WebSocket), on the loopback address; nullopt unless both lines have
// the form Chrome writes.
std::optional<std::string> devToolsEndpoint(const std::string& portFileText);

// What the engine tells the user when a Chrome holds its profile but cannot be driven.
extern const char* const CHROME_NOT_ANSWERING;

// Takes over the Chrome already running on the profile (left open by an engine that ended),
// through the endpoint in its DevToolsActivePort: nullopt when there is none, the port file
// being removed when its port no longer answers. A Chrome that answers on the port without
// accepting the DevTools connection within `limit` cannot be driven: UserError with
// CHROME_NOT_ANSWERING.
boost::asio::awaitable<std::optional<LaunchedChrome>> adoptChrome(boost::asio::io_context& io, const std::string& profileDir,
                                                                  std::chrono::milliseconds limit = std::chrono::seconds(5));

// Starts Chrome with the options plus what the control channel needs (its profile and a
// debugging port chosen by Chrome, read from DevToolsActivePort) and connects to it. The
// browser is disconnected as soon as the process ends. Failures are thrown with a text for
// the log and the user.
boost::asio::awaitable<LaunchedChrome> launchChrome(boost::asio::io_context& io, const ChromeLaunchOptions& options,
                                                    std::chrono::milliseconds startLimit = std::chrono::seconds(30));

}  // namespace tolvenar
