/*
 * Gives each test a temporary folder, a simulated project with one editor account and sixty
 * stores, and a client that starts logged out. Client, server and queue share one io_context, so
 * nothing moves until a test runs it, usually through until() or settle(). A test calls open() to
 * build the queue on the folder, login() to let it send, then settle() before it checks the file,
 * the status or the server's log. Calling open() again on the same folder acts as a restart.
 */
#pragma once

// The publication queue against the simulated project over real HTTP, with a short retry delay:
// the routes and rows it is given, and the fixture that runs its loop.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cloud-sim.hpp"
#include "platform/https.hpp"
#include "publication/publish-queue.hpp"
#include "util/text.hpp"

namespace tolvenar::publishtest {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr const char* EDITOR = "editrice@reseau.test";
inline constexpr const char* PUBLISH = "/rest/v1/rpc/zqt_vl_publish_fifo";
inline constexpr const char* EXPORTS = "/rest/v1/zqt_vl_exports";
inline constexpr auto BASE = 20ms;
// Differs from the first two growing delays, 20 ms and 60 ms, so a test can tell the rate-limit
// wait from an ordinary retry.
inline constexpr auto LONG = 150ms;

inline StockRow stockRow(std::string store, std::string month, std::int64_t cents, std::string option = "oui") {
  return StockRow{std::move(store), std::move(month), "FIFO", cents, std::move(option), "Ambrelot · test"};
}

// A FIFO / "Oui" route over the given stores and closed months, every result certified.
inline Route fifoRoute(const std::vector<std::string>& stores, const std::vector<std::string>& months) {
  // Shared by all calls, so two routes never get the same identifier and their archive keys cannot
  // meet.
  static int serial = 0;
  char id[40];
  // The text is 36 characters long, 24 fixed and 12 digits, and fits the buffer with its final
  // zero.
  std::snprintf(id, sizeof id, "0b6c1d2e-3f40-4a5b-8c6d-%012d", ++serial);
  Route route;
  route.id = id;
  route.groupName = "Sélection manuelle";
  route.method = "fifo";
  route.methodLabel = "FIFO";
  route.hide = "1";
  route.hideLabel = "Oui";
  route.createdAt = "2026-12-01T08:00:00.000Z";
  for (const std::string& month : months) {
    Step step;
    step.id = std::to_string(route.steps.size() + 1);
    step.month = month;
    // February ends on the 29th, which suits 2024: "2024-02" gives 2024-02-29.
    step.date = month + (month.ends_with("-02") ? "-29" : month.ends_with("-04") ? "-30" : "-31");
    step.phase = StepPhase::Done;
    step.filename = "ROUTE_" + month + "_" + step.date + "_Selection_manuelle.csv";
    for (const std::string& store : stores) {
      Row row;
      row.id = store;
      row.name = "Magasin " + store;
      row.date = step.date;
      row.month = month;
      row.status = RowStatus::Ok;
      // Store "2" gives 100200 cents. The identifier must begin with a number, otherwise stoll
      // throws.
      row.valueCents = 100000 + std::stoll(store) * 100;
      row.verification = "total verifie";
      row.source = "Hiboutik";
      step.results.push_back(row);
    }
    route.steps.push_back(step);
  }
  return route;
}

inline std::string fileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PublishQueueTest : public ::testing::Test {
 protected:
  PublishQueueTest()
      : dir_(fs::temp_directory_path() /
             ("tolvenar-queue-" + std::to_string(std::rand()) + "-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))),
        sim_(io_),
        http_(io_),
        routes_(dir_ / "routes") {
    sim_.listen();
    sim_.addAccount({EDITOR, "secret-1", {"editor"}});
    Json stores = Json::array();
    // Stores 1 to 60 are known to the project. An identifier outside them, such as "99", comes
    // back as unknown.
    for (int i = 1; i <= 60; ++i)
      stores.push_back(Json{{"id", std::to_string(i)}, {"name", "Magasin " + std::to_string(i)}});
    sim_.seed("stores", stores);
    cloud_ = std::make_unique<SupabaseClient>(http_, CloudOptions{sim_.baseUrl(), sim_.options().apiKey, 5000ms, {}});
    fs::create_directories(dir_);
  }
  ~PublishQueueTest() override {
    // The queue goes first, since it works in the folder deleted below.
    queue_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void open() {
    // Destroyed before the next one is built. Assigning directly would construct the new queue
    // while the old one still used the same file.
    queue_.reset();
    queue_ = std::make_unique<PublishQueue>(
        *cloud_, routes_, dir_, [this](const std::string& m) { notices_.push_back(m); }, io_.get_executor(),
        PublishQueueOptions{BASE, LONG});
    queue_->onStopped([this](const std::string& cause, const std::string& m) { stops_.push_back({cause, m}); });
  }

  // Runs the loop until `done`, at most 10 s.
  void until(const std::function<bool()>& done) {
    // A context that has run out of work stays stopped, and without this the next run would return
    // at once.
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) io_.run_one_for(100ms);
    // A failed ASSERT leaves only this function: the calling test goes on.
    ASSERT_TRUE(done()) << "still waiting";
  }
  // No send loop running and no retry pending.
  void settle() {
    // Both are needed: between a failure and its retry the queue is not busy, yet still has work
    // to do.
    until([this] { return !queue_->busy() && !queue_->pendingRetry(); });
  }

  void login() {
    bool done = false;
    asio::co_spawn(io_, cloud_->login(EDITOR, "secret-1"), [&](std::exception_ptr e, CloudStatus) {
      done = true;
      EXPECT_FALSE(e);
    });
    until([&] { return done; });
    // Told once the login has completed, so the sending it resumes finds an open session.
    queue_->onCloudLogin();
  }

  std::size_t calls(const std::string& path) {
    std::size_t n = 0;
    // Matched by prefix, so a target with a query string counts too.
    for (const auto& e : sim_.log()) n += e.target.starts_with(path);
    return n;
  }

  // Reads the disk and not the queue's memory. It needs an open queue, whereas queueFile() also
  // works before open().
  Json file() { return Json::parse(fileBytes(queue_->file())); }
  fs::path queueFile() const { return dir_ / PUBLICATION_FILE; }

  Json storedStock(const std::string& store, const std::string& month) {
    for (const auto& row : sim_.rows("stock")) {
      if (row.value("store_id", "") == store && row.value("month", "") == month) return row;
    }
    // Null means that the project holds no row for this store and month.
    return nullptr;
  }

  // Members are destroyed in reverse order, so the queue, the client and the server go before the
  // io_context they use.
  fs::path dir_;
  asio::io_context io_;
  cloudsim::CloudSim sim_;
  platform::HttpsClient http_;
  RouteStore routes_;
  std::unique_ptr<SupabaseClient> cloud_;
  std::unique_ptr<PublishQueue> queue_;
  std::vector<std::string> notices_;
  std::vector<std::pair<std::string, std::string>> stops_;  // the sendings stopped until the user acts
};

}  // namespace tolvenar::publishtest
