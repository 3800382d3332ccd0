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

}  // namespace
}  // namespace tolvenar
