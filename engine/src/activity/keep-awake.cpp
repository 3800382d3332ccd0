#include "activity/keep-awake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/log.hpp"

namespace tolvenar {

namespace asio = boost::asio;
using platform::SleepControl;
using platform::SystemSleep;

KeepAwake::KeepAwake(asio::any_io_executor executor, std::function<WorkInProgress()> work, SleepSetter setSleep,
                     std::chrono::milliseconds period)
    : work_(std::move(work)), setSleep_(std::move(setSleep)), period_(period), timer_(std::move(executor)) {}

KeepAwake::~KeepAwake() {
  alive_.reset();
  if (!held_) return;
  try {
    set(false);
  } catch (...) {
    // The system drops the hold with the thread that took it.
  }
}

void KeepAwake::start() {
  check();
  asio::co_spawn(timer_.get_executor(), watch(alive_), asio::detached);
}

void KeepAwake::check() {
  if (released_) return;
  const bool working = work_().any();
  if (working != held_) set(working);
}

void KeepAwake::release() {
  released_ = true;
  timer_.cancel();
  if (held_) set(false);
}

asio::awaitable<void> KeepAwake::watch(std::weak_ptr<bool> alive) {
  // Gone or released before each step, even the first (co_spawn starts it on a later turn):
  // `this` may no longer be touched, or has nothing left to do.
  while (!alive.expired() && !released_) {
    timer_.expires_after(period_);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (alive.expired() || released_) co_return;
    check();
  }
}

void KeepAwake::set(bool hold) {
  // The wanted state is kept whatever the answer: a refusal is said once, not retried each period.
  held_ = hold;
  const SleepControl answer = setSleep_(hold ? SystemSleep::Prevented : SystemSleep::Allowed);
  if (answer == SleepControl::Unavailable) return;
  if (answer == SleepControl::Done) {
    logging::info(logging::Area::Service, hold ? "Mise en veille de Windows suspendue pendant le travail en cours."
                                  : "Mise en veille de Windows de nouveau permise.");
  } else {
    logging::warning(logging::Area::Service, hold ? "Windows refuse de suspendre sa mise en veille : le PC peut s’endormir pendant le travail en cours."
                                     : "Windows refuse de permettre de nouveau sa mise en veille.");
  }
}

}  // namespace tolvenar
