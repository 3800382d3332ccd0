/*
 * Runs asynchronous client calls as if they were plain ones. A helper spawns the task on io_, and
 * drive() turns the loop on the calling thread until the task's completion handler sets a flag.
 * The simulated server and the HTTP client share that loop, so both sides advance together without
 * another thread. Tests then read the outcome as text or a value, and the requests sent from the
 * server's log.
 */
#pragma once

// A Supabase client against the simulated project over real HTTP, with the helpers that run its
// tasks to their end: shared by the tests of the client and of the tables over it.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "cloud-sim.hpp"
#include "cloud/supabase-client.hpp"
#include "platform/https.hpp"

namespace tolvenar::cloudtest {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr const char* EDITOR = "editrice@reseau.test";
inline constexpr const char* OTHER = "autre@reseau.test";

class CloudClient : public ::testing::Test {
 protected:
  CloudClient() : sim_(io_), http_(io_) {
    sim_.listen();
    sim_.addAccount({EDITOR, "secret-1", {"editor"}});
    sim_.addAccount({OTHER, "secret-2", {"editor"}});
    // Accounts beside the two editors: one with no role, one with the same role twice and one that
    // may only view.
    sim_.addAccount({"aucun@reseau.test", "x", {}});
    sim_.addAccount({"double@reseau.test", "x", {"editor", "editor"}});
    sim_.addAccount({"lecteur@reseau.test", "x", {"viewer"}});
    cloud_ = std::make_unique<SupabaseClient>(http_, options(45000ms));
  }

  CloudOptions options(std::chrono::milliseconds deadline) {
    // The clock adds clockShift_ at each call, so a test can age a session without waiting:
    // setting it to 3600 makes the client see a time one hour later.
    return CloudOptions{sim_.baseUrl(), sim_.options().apiKey, deadline, [this] {
                          return std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count() +
                                 clockShift_;
                        }};
  }

  // Runs the task to its end; its failure's text, or "" when it succeeded.
  template <class T>
  std::string attempt(asio::awaitable<T> task, T* result = nullptr) {
    bool done = false;
    std::string failure;
    // The handler writes to locals of this function by reference, so drive() must run it before
    // the function returns.
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
      done = true;
      // Written on success alone; after a failure the caller's value stays as it was.
      if (result && !e) *result = std::move(value);
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        failure = x.what();
        // An exception with an empty text must not look like success, which "" stands for.
        if (failure.empty()) failure = "?";
      }
    });
    drive(done);
    return failure;
  }
  std::string attempt(asio::awaitable<void> task) {
    bool done = false;
    std::string failure;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) {
      done = true;
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        failure = x.what();
      }
    });
    drive(done);
    return failure;
  }
  void drive(const bool& done) {
    // A context that has run out of work stays stopped, and run_one() would return 0 at once
    // without this restart. The loop ends when the flag is set or no work is left; the flag is a
    // reference because a handler changes it meanwhile.
    io_.restart();
    while (!done && io_.run_one() > 0) {
    }
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // The result needs a default value, which is what the caller gets, along with a failed
    // expectation, if the task fails.
    T out{};
    const std::string failure = attempt(std::move(task), &out);
    EXPECT_EQ(failure, "");
    return out;
  }

  void login(const char* email = EDITOR, const char* password = "secret-1") {
    const CloudStatus status = run(cloud_->login(email, password));
    ASSERT_TRUE(status.connected);
  }

  std::vector<std::string> targets(const std::string& method = {}) {
    std::vector<std::string> out;
    for (const auto& e : sim_.log()) {
      if (method.empty() || e.method == method) out.push_back(e.method + " " + e.target);
    }
    return out;
  }
  std::size_t count(const std::string& fragment) {
    std::size_t n = 0;
    // Counts requests, not occurrences: each "METHOD target" line that holds the fragment adds
    // one, so a fragment may include the method.
    for (const auto& e : sim_.log()) n += (e.method + " " + e.target).find(fragment) != std::string::npos;
    return n;
  }

  // Declared first so that it is destroyed last, after the server and the clients that use it.
  asio::io_context io_;
  cloudsim::CloudSim sim_;
  platform::HttpsClient http_;
  std::unique_ptr<SupabaseClient> cloud_;
  std::int64_t clockShift_ = 0;
};

}  // namespace tolvenar::cloudtest
