// The publication queue's file: what it holds, how an older or damaged one is read, and how it
// is written.

#include "publication/publish-queue.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "publish-queue-fixture.hpp"

namespace tolvenar {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using publishtest::EXPORTS;
using publishtest::fifoRoute;
using publishtest::fileBytes;
using publishtest::PUBLISH;
using publishtest::PublishQueueTest;
using publishtest::stockRow;

// Writes the bytes without newline translation. The temporary stream closes at the end of the
// statement, so the content is on disk before the next open() reads it.
void writeBytes(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// --- The file ------------------------------------------------------------------------------------

TEST_F(PublishQueueTest, KeysOfAHandMadeFileMatchAndReaddingAddsNothing) {
  // Keys from `printf '%s' '["33","2024-01-01","FIFO",100,"oui"]' | sha256sum` and the same for
  // the second row, whose store identifier holds an accent and a quote.
  const std::string first = "84f9f92445e751f2b9c035c66effd54bcc489d89151d2d9b24696bd2c88bba73";
  const std::string second = "6e8568dd446275451430b6edbd114c3fd1ab307a9a3ee475c47201823cdab791";
  const StockRow a = stockRow("33", "2024-01-01", 100);
  // The accent, the quote and the negative amount check that the hashed text is escaped JSON in
  // UTF-8. Here the backslash belongs to C++, while in the raw string below it belongs to JSON:
  // both give the same store identifier.
  const StockRow b = stockRow("Ré\"7", "2024-02-01", -2550, "non");
  EXPECT_EQ(stockKey(a), first);
  EXPECT_EQ(stockKey(b), second);

  // The sources in this file differ from the one stockRow() sets. The source is not part of the
  // key, so the rows still match.
  writeBytes(queueFile(), R"({
  "enabled": true,
  "preference": "auto",
  "suspension": null,
  "stock": {
    ")" + first + R"(": {
      "status": "sent",
      "row": {"store_id": "33", "month": "2024-01-01", "basis": "FIFO", "amount_cents": 100, "stock_option": "oui", "source": "Ambrelot · ancien"}
    },
    ")" + second + R"(": {
      "status": "pending",
      "row": {"store_id": "Ré\"7", "month": "2024-02-01", "basis": "FIFO", "amount_cents": -2550, "stock_option": "non", "source": "Ambrelot · ancien"}
    }
  },
  "archives": {},
  "unverified": {},
  "message": "x"
})");
  open();
  // Both keys are already in the file, one sent and one pending, so nothing is added and neither
  // status is reset.
  EXPECT_EQ(queue_->addStock({a, b}), 0u);
  EXPECT_EQ(queue_->status().stockSent, 1);
  EXPECT_EQ(queue_->status().stockPending, 1);
  // The same row from another route (another source) is the same value.
  EXPECT_EQ(queue_->addStock({stockRow("33", "2024-01-01", 100)}), 0u);
}

TEST_F(PublishQueueTest, MigratesAnOlderEnginesFile) {
  // The file's text, then the state expected once it is opened. The suspension is a Json so that
  // one field can hold either null or a cause.
  struct Case {
    const char* file;
    bool enabled;
    const char* preference;
    Json suspension;
    const char* message;
  };
  // These files hold only a switch and a message, so for a disabled one the message decides: the
  // old automatic pause becomes enabled, the user's pause stays a manual pause, and the quota
  // message becomes a protection.
  const std::vector<Case> cases = {
      {R"({"enabled": true, "message": "Publié."})", true, "auto", nullptr, "Publié."},
      {R"({"enabled": false, "message": "Envoi automatique en pause. Active-le quand ton quota le permet."})",
       true, "auto", nullptr, "Publication automatique prête dès la connexion du compte Tolvenar."},
      {R"({"enabled": false, "message": "Publication en pause. Résultats conservés sur ce PC."})", false,
       "manual-pause", nullptr, "Publication en pause. Résultats conservés sur ce PC."},
      {R"({"enabled": false, "message": "Quota atteint."})", false, "protection", "legacy-protection",
       "Quota atteint."},
  };
  for (const Case& c : cases) {
    writeBytes(queueFile(), c.file);
    open();
    const Json status = toJson(queue_->status());
    EXPECT_EQ(status["enabled"], c.enabled) << c.file;
    EXPECT_EQ(status["preference"], c.preference) << c.file;
    EXPECT_EQ(status["suspension"], c.suspension) << c.file;
    EXPECT_EQ(status["message"], c.message) << c.file;
    // Mapped once and saved, with the missing records.
    const Json saved = file();
    EXPECT_EQ(saved["preference"], c.preference) << c.file;
    EXPECT_EQ(saved["stock"], Json::object()) << c.file;
    EXPECT_EQ(saved["archives"], Json::object()) << c.file;
    EXPECT_EQ(saved["unverified"], Json::object()) << c.file;
  }
  // Only the user's switch ends the protection.
  login();
  // The queue still open is that of the last case, the protection one, so that case must stay
  // last. A login lifts an "auth" suspension but not this one.
  EXPECT_FALSE(queue_->status().enabled);
  const PublicationStatus on = queue_->setEnabled(true);
  EXPECT_TRUE(on.enabled);
  EXPECT_EQ(on.preference, "auto");
  EXPECT_FALSE(on.suspension);
  EXPECT_EQ(on.message, "Publication automatique activée.");
  // Switching on can start the send loop, which is left to finish before the fixture is torn down.
  settle();
}

TEST_F(PublishQueueTest, NewFileIsWrittenAsTheTreeWouldBeAndLosesInFlightMarks) {
  open();
  const PublicationStatus fresh = queue_->status();
  EXPECT_TRUE(fresh.enabled);
  EXPECT_EQ(fresh.preference, "auto");
  EXPECT_EQ(fresh.message, "Publication automatique prête dès la connexion du compte Tolvenar.");
  // Opening without a file creates none. The first addition writes it.
  EXPECT_FALSE(fs::exists(queueFile()));

  const Route route = fifoRoute({"1", "2"}, {"2024-01"});
  EXPECT_EQ(queue_->addRun(route), 3u);  // two rows, one archive
  std::string bytes = fileBytes(queueFile());
  // Parsing the file and writing it again with an indent of 2 must give the same bytes, which
  // fixes the layout as well as the content.
  EXPECT_EQ(bytes, jsonText(Json::parse(bytes), 2));
  Json saved = Json::parse(bytes);
  // The fields keep their order of insertion: sorted by name, "archives" would come first.
  EXPECT_EQ(saved.begin().key(), "enabled");
  EXPECT_EQ(saved["stock"].size(), 2u);
  const Json& archive = saved["archives"].begin().value();
  EXPECT_EQ(archive["status"], "pending");
  // The CSV is stored with its UTF-8 byte order mark, so the mark is also covered by the hash
  // checked below.
  EXPECT_TRUE(archive["csv"].get<std::string>().starts_with("\xEF\xBB\xBF\"magasin_id\""));
  // Names are collected in the order of the file, so the comparison fixes their order too.
  std::vector<std::string> metaFields;
  for (const auto& [k, v] : archive["meta"].items()) metaFields.push_back(k);
  EXPECT_EQ(metaFields, (std::vector<std::string>{"route_id", "step_id", "sha256", "filename", "stock_date",
                                                  "group_name", "method", "stock_option", "complete",
                                                  "success", "total", "route_created_at"}));
  EXPECT_EQ(archive["meta"]["sha256"], platform::sha256Hex(archive["csv"].get<std::string>()));
  // The key joins the route, the step and the hash of the CSV: the same content queued again meets
  // its own key, while a changed CSV gets a new one.
  EXPECT_EQ(saved["archives"].begin().key(), route.id + "|1|" + archive["meta"]["sha256"].get<std::string>());

  // A send cut short by an abrupt end leaves in-flight marks: gone at the next start.
  saved["stock"].begin().value()["inFlight"] = true;
  writeBytes(queueFile(), jsonText(saved, 2));
  open();
  EXPECT_EQ(queue_->status().stockPending, 2);
  // The mark is removed from the file itself, not just ignored in memory.
  EXPECT_FALSE(file()["stock"].begin().value().contains("inFlight"));
}

TEST_F(PublishQueueTest, UnreadableFileIsKeptAsideAndOddItemsStayUnsent) {
  // JSON cut off in the middle of an object, so the parse fails as a whole.
  writeBytes(queueFile(), "{\"enabled\": false, \"stock\": {\"k\": ");
  open();
  // The damaged file is renamed and no new one takes its place until something is added.
  EXPECT_FALSE(fs::exists(queueFile()));
  std::vector<fs::path> aside;
  // The end of the name varies, so the copy is found by its prefix.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (entry.path().filename().string().starts_with("tolvenar-publication-v1.illisible-"))
      aside.push_back(entry.path());
  }
  // An assertion rather than an expectation, because aside[0] is read just below.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(fileBytes(aside[0]), "{\"enabled\": false, \"stock\": {\"k\": ");
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_NE(notices_[0].find(aside[0].filename().string()), std::string::npos) << notices_[0];
  // This addition writes a new file under the usual name and must leave the copy alone.
  queue_->addStock({stockRow("1", "2024-01-01", 5)});
  EXPECT_TRUE(fs::exists(aside[0]));

  // Items that do not read: no row, unknown status, a text amount. They stay as they are.
  const std::string odd = R"({
  "enabled": true, "preference": "auto", "suspension": null,
  "stock": {
    "a": {"status": "pending"},
    "b": {"status": "envoyé", "row": {"store_id": "1", "month": "2024-01-01", "basis": "FIFO", "amount_cents": 1, "stock_option": "oui", "source": "s"}},
    "c": {"status": "pending", "row": {"store_id": "1", "month": "2024-02-01", "basis": "FIFO", "amount_cents": "12", "stock_option": "oui", "source": "s"}},
    "d": 7
  },
  "archives": {"e": {"status": "pending", "meta": {}}, "f": "?"},
  "unverified": {"g": null},
  "message": "", "autre": [1, 2]
})";
  fs::remove(aside[0]);
  writeBytes(queueFile(), odd);
  open();
  const Json before = Json::parse(odd);
  // March is a month that none of the odd items uses, so this row is new and is the only one fit
  // to send.
  EXPECT_EQ(queue_->addStock({stockRow("1", "2024-03-01", 5)}), 1u);
  login();
  settle();
  const PublicationStatus s = queue_->status();
  EXPECT_EQ(s.stockSent, 1);
  // Items "a" to "f" count neither as sent nor as pending, even those whose status says "pending".
  EXPECT_EQ(s.stockPending + s.archivePending, 0);
  // The register is counted by entry, so "g" counts although its value is null.
  EXPECT_EQ(s.stockUnverified, 1);
  EXPECT_EQ(calls(PUBLISH), 1u);
  EXPECT_EQ(calls(EXPORTS), 0u);
  const Json after = file();
  // Compared key by key, since the stock now also holds the row added above.
  for (const char* key : {"a", "b", "c", "d"}) EXPECT_EQ(after["stock"][key], before["stock"][key]) << key;
  EXPECT_EQ(after["archives"], before["archives"]);
  // A field the queue does not know survives the rewriting of the file.
  EXPECT_EQ(after["autre"], before["autre"]);
}

}  // namespace
}  // namespace tolvenar
