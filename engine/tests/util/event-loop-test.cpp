#include "util/event-loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

namespace tolvenar {
namespace {

namespace asio = boost::asio;

// Stands for a service object that a background task uses until its last line.
struct Owner {
  explicit Owner(asio::io_context& context) : io(context), retry(context) {}
  ~Owner() { EXPECT_EQ(tasks, 0) << "a task outlived the object it refers to"; }
  asio::io_context& io;
  asio::steady_timer retry;
  int tasks = 0;
};

struct TaskMark {
  explicit TaskMark(Owner& o) : owner(o) { ++owner.tasks; }
  ~TaskMark() { --owner.tasks; }
  Owner& owner;
};

asio::awaitable<void> waitForever(Owner& owner) {
  TaskMark mark(owner);
  asio::steady_timer timer(owner.io);
  timer.expires_after(std::chrono::hours(1));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> waitOnTheOwnersTimer(Owner& owner) {
  TaskMark mark(owner);
  owner.retry.expires_after(std::chrono::hours(1));
  co_await owner.retry.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> stopSoon(asio::io_context& io) {
  asio::steady_timer timer(io);
  timer.expires_after(std::chrono::milliseconds(10));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  io.stop();
}

// The engine's exit with tasks suspended in a wait: their frames go first, then the objects
// (under the sanitizers a wrong order is a use after free).
TEST(EventLoop, EndTasksDestroysSuspendedTasksWhileTheirObjectsLive) {
  EventLoop loop;
  auto owner = std::make_unique<Owner>(loop);
  for (int i = 0; i < 2; ++i) asio::co_spawn(loop, waitForever(*owner), asio::detached);
  asio::co_spawn(loop, waitOnTheOwnersTimer(*owner), asio::detached);
  asio::co_spawn(loop, stopSoon(loop), asio::detached);
  loop.run();
  ASSERT_EQ(owner->tasks, 3);

  loop.endTasks();
  EXPECT_EQ(owner->tasks, 0);
  owner.reset();  // the timer is destroyed after its loop's end, before the loop object
}

}  // namespace
}  // namespace tolvenar
