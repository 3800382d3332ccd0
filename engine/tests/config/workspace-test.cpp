/*
 * Exercises the workspace on a real disk: where its root lies, what opening it creates, and how
 * JSON files are written and read back. Writes go to a temporary file beside the target, which is
 * then renamed over it; hooks called just before the rename let the tests look at that file or
 * simulate a crash. The file tests share a fixture that gives each one its own folder.
 */
#include "config/workspace.hpp"
#include "util/json-file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <random>

namespace tolvenar {
namespace {

class WorkspaceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // The random suffix keeps parallel or repeated runs out of each other's folder.
    dir_ = fs::temp_directory_path() / ("tolvenar-ws-" + std::to_string(random()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // With an error code, remove_all reports a failure without throwing, so a cleanup problem does
    // not fail the test.
    fs::remove_all(dir_, ec);
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void write(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
  }
  // Looks in dir_ itself and not in its subfolders, so it finds temporaries only for targets
  // placed directly there.
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() == ".tmp") out.push_back(e.path());
    }
    return out;
  }
  fs::path dir_;
};

EnvLookup envOf(std::map<std::string, std::string> values) {
  // The map is captured by value, because the lookup outlives the argument it was built from.
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(WorkspaceRoot, FollowsDataDirThenLocalAppDataThenHome) {
#ifdef _WIN32
  const std::string data = "C:\\data\\ws", local = "C:\\l";
  const fs::path home = "C:\\Users\\u";
  const fs::path homeWorkspace = "C:\\Users\\u\\.local\\share\\Ambrelot\\workspace";
#else
  const std::string data = "/data/ws", local = "/l";
  const fs::path home = "/home/u";
  const fs::path homeWorkspace = "/home/u/.local/share/Ambrelot/workspace";
#endif
  EXPECT_EQ(workspaceRoot(envOf({{"AMBRELOT_DATA_DIR", data}, {"LOCALAPPDATA", local}}), home), fs::path(data));
  // An empty variable counts as unset, so the choice falls through to LOCALAPPDATA.
  EXPECT_EQ(workspaceRoot(envOf({{"AMBRELOT_DATA_DIR", ""}, {"LOCALAPPDATA", local}}), home),
            fs::path(local) / "Ambrelot" / "workspace");
  EXPECT_EQ(workspaceRoot(envOf({}), home), homeWorkspace);
}

TEST_F(WorkspaceFiles, OpenCreatesRoutesAndExports) {
  const auto ws = Workspace::at(dir_ / "deep" / "workspace");
  ws.open();
  EXPECT_TRUE(fs::is_directory(ws.ROUTES));
  EXPECT_TRUE(fs::is_directory(ws.EXPORTS));
  // Opening creates the folders but not the groups file, whose path is merely known.
  EXPECT_FALSE(fs::exists(ws.GROUPS));
  EXPECT_EQ(ws.GROUPS.filename(), "groups.json");
}

TEST_F(WorkspaceFiles, AtomicJsonWritesIndentedUtf8WithoutBomOrFinalBreak) {
  Json value = {{"nom", "Hélène ’s"}, {"liste", {1, 2}}, {"vide", Json::object()}};
  const auto file = dir_ / "nouveau" / "dossier" / "f.json";
  atomicJson(file, value);
  // Keys keep the order they were given in (nom, liste, vide) and are not sorted. The write has
  // also created the two missing parent folders.
  EXPECT_EQ(slurp(file), "{\n  \"nom\": \"Hélène ’s\",\n  \"liste\": [\n    1,\n    2\n  ],\n  \"vide\": {}\n}");
  EXPECT_EQ(readJson(file, nullptr), value);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(WorkspaceFiles, TemporaryFileIsNamedAfterTheTarget) {
  const auto file = dir_ / "queue.json";
  fs::path seen;
  platform::ReplaceHooks hooks;
  hooks.beforeRename = [&](const fs::path& temporary) { seen = temporary; };
  atomicJson(file, Json::array(), hooks);
  const std::string name = seen.filename().string();
  // The length check, with the two ends checked below, leaves exactly eight characters between
  // "queue.json." and ".tmp".
  ASSERT_EQ(name.size(), std::string("queue.json.12345678.tmp").size()) << name;
  EXPECT_TRUE(name.starts_with("queue.json."));
  EXPECT_TRUE(name.ends_with(".tmp"));
  EXPECT_EQ(slurp(file), "[]");
}

TEST_F(WorkspaceFiles, WriteInterruptedBeforeItsRenameLeavesThePreviousContentWhole) {
  const auto file = dir_ / "route.json";
  atomicJson(file, Json{{"etat", "ancien"}});
  const std::string before = slurp(file);
  platform::ReplaceHooks crash;
  // Throwing from the hook stops the write at its most delicate point: the temporary file is
  // complete, the target not yet replaced.
  crash.beforeRename = [](const fs::path&) { throw std::runtime_error("coupure"); };
  EXPECT_THROW(atomicJson(file, Json{{"etat", "nouveau"}}, crash), std::runtime_error);
  EXPECT_EQ(slurp(file), before);
  // The complete temporary file stays beside it, never cleaned up.
  ASSERT_EQ(leftovers().size(), 1u);
  EXPECT_EQ(readJson(leftovers()[0], nullptr), (Json{{"etat", "nouveau"}}));
}

TEST_F(WorkspaceFiles, FailedRenameIsThrownAndTargetKept) {
  // A folder in the target's place makes the rename fail.
  const auto file = dir_ / "occupe.json";
  // The folder must not be empty, since some systems let a rename replace an empty one.
  fs::create_directories(file / "dedans");
  EXPECT_ANY_THROW(atomicJson(file, Json::object()));
  EXPECT_TRUE(fs::is_directory(file / "dedans"));
}

TEST_F(WorkspaceFiles, ReadJsonFallsBackOnAnyFailure) {
  const Json fallback = {{"repli", true}};
  write(dir_ / "vide.json", "");
  write(dir_ / "casse.json", "{\"a\": ");
  // A UTF-8 byte order mark at the start is skipped on reading, although atomicJson writes none.
  write(dir_ / "bom.json", "\xEF\xBB\xBF{\"a\": 1}");
  EXPECT_EQ(readJson(dir_ / "absent.json", fallback), fallback);
  EXPECT_EQ(readJson(dir_ / "vide.json", fallback), fallback);
  EXPECT_EQ(readJson(dir_ / "casse.json", fallback), fallback);
  EXPECT_EQ(readJson(dir_, fallback), fallback);  // a folder is unreadable as a file
  EXPECT_EQ(readJson(dir_ / "bom.json", fallback), (Json{{"a", 1}}));
}

}  // namespace
}  // namespace tolvenar
