/*
 * Checks the pure decisions behind launching Chrome: which executable is chosen, where its profile
 * lives, which launch options are set and which DevTools endpoint text is accepted. The
 * environment and the file system are passed in as functions, so the tests replace them with a map
 * and a set and need neither an installed browser nor a particular operating system. Most checks
 * are tables of cases run by one loop, where a missing value stands for a refusal.
 */
#include "browser/chrome-launcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace tolvenar {
namespace {

// The map is captured by value, so the lookup stays valid after the argument is gone. An unset
// name gives nullopt, not an empty text.
EnvLookup envOf(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Paths are compared as exact strings without touching the disk, so letter case and separators in
// a case must match what chromePath builds.
FileTest filesOf(std::set<std::string> files) {
  return [files](const std::string& path) { return files.count(path) > 0; };
}

TEST(ChromePath, Candidates) {
  const std::string programChrome = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";
  const std::string programEdge = "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe";
  const std::string userChrome = "C:\\Users\\U\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe";
  struct Case {
    const char* what;
    Os os;
    std::map<std::string, std::string> env;
    std::set<std::string> files;
    std::optional<std::string> expected;
  };
  // A row's variables and files together decide its result. With the variable naming Edge, the
  // result is nullopt if only Edge exists and programChrome if Chrome exists too: an unsuitable
  // named browser is passed over without ending the search. The CHROME.EXE row shows that the
  // name's letter case does not matter on Windows.
  const Case cases[] = {
      {"Chrome and Edge installed", Os::Windows, {{"ProgramFiles", "C:\\Program Files"}}, {programChrome, programEdge},
       programChrome},
      {"default Program Files", Os::Windows, {}, {programChrome}, programChrome},
      {"per-user installation", Os::Windows, {{"LOCALAPPDATA", "C:\\Users\\U\\AppData\\Local"}}, {userChrome}, userChrome},
      {"per-user needs LOCALAPPDATA", Os::Windows, {}, {userChrome}, std::nullopt},
      {"Edge named by the variable", Os::Windows, {{"HIBOUTIK_BROWSER", programEdge}}, {programEdge}, std::nullopt},
      {"Edge named, Chrome installed", Os::Windows, {{"HIBOUTIK_BROWSER", programEdge}}, {programEdge, programChrome},
       programChrome},
      {"variable first", Os::Windows, {{"PUPPETEER_EXECUTABLE_PATH", "D:\\Chrome\\CHROME.EXE"}},
       {"D:\\Chrome\\CHROME.EXE", programChrome}, "D:\\Chrome\\CHROME.EXE"},
      {"named but missing", Os::Windows, {{"HIBOUTIK_BROWSER", "D:\\chrome.exe"}}, {}, std::nullopt},
      {"Linux default", Os::Other, {}, {"/usr/bin/google-chrome-stable"}, "/usr/bin/google-chrome-stable"},
      {"Linux chromium refused", Os::Other, {{"HIBOUTIK_BROWSER", "/usr/bin/chromium"}}, {"/usr/bin/chromium"},
       std::nullopt},
      {"Linux wrapper by name", Os::Other, {{"HIBOUTIK_BROWSER", "/opt/t/google-chrome"}}, {"/opt/t/google-chrome"},
       "/opt/t/google-chrome"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chromePath(envOf(c.env), filesOf(c.files), c.os), c.expected) << c.what;
  }
}

TEST(ChromeProfile, BesideTheWorkspaceAndNeverTheOldFolder) {
  // AMBRELOT_DATA_DIR is set to another drive on purpose: the expected path does not contain it,
  // so the variable has no say in the profile's place.
  EXPECT_EQ(chromeProfileDir(envOf({{"LOCALAPPDATA", "C:\\Users\\U\\AppData\\Local"}, {"AMBRELOT_DATA_DIR", "D:\\x"}}),
                             Os::Windows, "C:\\Users\\U"),
            "C:\\Users\\U\\AppData\\Local\\Ambrelot\\browser-profile-chrome");
  EXPECT_EQ(chromeProfileDir(envOf({}), Os::Other, "/home/u"), "/home/u/.config/Ambrelot/browser-profile-chrome");
}

TEST(ChromeLaunch, VisibleWindowWithTheSandboxOn) {
  const auto options = chromeLaunchOptions("/usr/bin/google-chrome", "/p");
  EXPECT_FALSE(options.headless);
  EXPECT_FALSE(options.defaultViewport);
  EXPECT_EQ(options.args,
            (std::vector<std::string>{"--window-size=1460,900", "--no-first-run", "--no-default-browser-check"}));
  // The bare count is compared, so changing the duration's unit fails here as well as changing its
  // length.
  EXPECT_EQ(options.protocolTimeout.count(), 120000);
}

TEST(DevToolsEndpoint, OnlyABrowserEndpointOnTheLoopback) {
  struct Case {
    const char* text;
    const char* endpoint;  // nullptr: refused
  };
  // Each refused row breaks one part of the text. 70000 is above 65535, the highest port, and 0
  // cannot be connected to. In a URL, what precedes an @ is user information, so a port line taken
  // unchecked would make the name after it the host.
  const Case cases[] = {
      {"40321\n/devtools/browser/0b5c3a5e-4f7e-4a55-9d2c-1e7f30c2a111", "ws://127.0.0.1:40321/devtools/browser/0b5c3a5e-4f7e-4a55-9d2c-1e7f30c2a111"},
      {"40321\r\n/devtools/browser/abc-1\r\n", "ws://127.0.0.1:40321/devtools/browser/abc-1"},
      {"40321\n/devtools/page/0b5c3a5e", nullptr},
      {"40321\n/devtools/browser/../../json/new", nullptr},
      {"40321\n/devtools/browser/", nullptr},
      {"40321@evil.example\n/devtools/browser/abc", nullptr},
      {"70000\n/devtools/browser/abc", nullptr},
      {"0\n/devtools/browser/abc", nullptr},
      {"\n/devtools/browser/abc", nullptr},
      {"40321", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto endpoint = devToolsEndpoint(c.text);
    if (c.endpoint) EXPECT_EQ(endpoint, std::optional<std::string>(c.endpoint)) << c.text;
    else EXPECT_EQ(endpoint, std::nullopt) << c.text;
  }
}

}  // namespace
}  // namespace tolvenar
