#include "util/url.hpp"

#include <gtest/gtest.h>

namespace tolvenar {
namespace {

TEST(ParseTarget, ResolvesLikeABrowser) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"/", "/", ""},
      {"/api/state?x=1&y=2", "/api/state", "x=1&y=2"},
      {"/a/../index.html", "/index.html", ""},
      {"/public/../../app.js", "/app.js", ""},
      {"/%2e%2e/style.css", "/style.css", ""},
      {"/./api/./state", "/api/state", ""},
      {"/a/b/..", "/a/", ""},
      {"\\app.js", "/app.js", ""},
      {"http://evil.example/api/state?q", "/api/state", "q"},
      {"//evil.example/index.html", "/index.html", ""},
      {"/index.html#frag", "/index.html", ""},
  };
  for (const auto& c : cases) {
    const auto parts = parseTarget(c.target);
    EXPECT_EQ(parts.path, c.path) << c.target;
    EXPECT_EQ(parts.query, c.query) << c.target;
  }
}

TEST(IsOnOrigin, ComparesSchemeHostAndPortWhole) {
  struct Case {
    const char* address;
    const char* origin;
    bool on;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4000/", "http://127.0.0.1:4000", true},
      {"http://127.0.0.1:4000/?show_tab=x", "http://127.0.0.1:4000", true},
      {"http://127.0.0.1:40001/", "http://127.0.0.1:4000", false},
      {"http://127.0.0.1:4000.evil.example/", "http://127.0.0.1:4000", false},
      {"http://127.0.0.1:4000@evil.example/", "http://127.0.0.1:4000", false},
      {"https://compte.hiboutik.example.evil/", "https://compte.hiboutik.example", false},
      {"https://COMPTE.hiboutik.example:443/stock", "https://compte.hiboutik.example", true},
      {"http://compte.hiboutik.example/", "https://compte.hiboutik.example", false},
      {"about:blank", "http://127.0.0.1:4000", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOnOrigin(c.address, c.origin), c.on) << c.address << " on " << c.origin;
}

TEST(FormEntries, ReadsEveryPairInOrder) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(formEntries("a=1&&b&c=%C3%A9+x&=v&d=%zz&a=2"),
            (Entries{{"a", "1"}, {"b", ""}, {"c", "\xC3\xA9 x"}, {"", "v"}, {"d", "%zz"}, {"a", "2"}}));
  EXPECT_EQ(formEntries("x=a%3Db%26c"), (Entries{{"x", "a=b&c"}}));
  EXPECT_TRUE(formEntries("").empty());
  EXPECT_TRUE(formEntries("&&").empty());
  EXPECT_EQ(queryParam("a=1&a=2", "a"), "1");
}

}  // namespace
}  // namespace tolvenar
