#include "service/api.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cloud/registry.hpp"
#include "publication/publish-queue.hpp"
#include "service/service-state.hpp"
#include "valuation/valuation.hpp"

namespace tolvenar {

namespace asio = boost::asio;

asio::awaitable<Json> Api::login(const Json& input) {
  const std::string email = textOf(member(input, "email"));
  std::string password = textOf(member(input, "password"));
  CloudStatus status;
  std::exception_ptr failure;
  try {
    status = co_await host_.cloud.login(email, std::move(password));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A failed login leaves no session, even after an earlier one: nor its groups.
    host_.state.sharedRegistry.reset();
    std::rethrow_exception(failure);
  }
  host_.queue.onCloudLogin();
  if (host_.valuation.analysis()) co_await refreshSharedRegistryOrJournal();
  co_return toJson(status);
}

Json Api::logout() {
  host_.cloud.logout();
  host_.state.sharedRegistry.reset();
  return messageJson("Déconnecté.");
}

asio::awaitable<void> Api::refreshSharedRegistry() {
  // The registry comes only from the cloud; without an editor connected there is none.
  if (!host_.editorConnected()) {
    host_.state.sharedRegistry.reset();
    co_return;
  }
  const std::string account = host_.cloud.status().email;
  auto executor = co_await asio::this_coro::executor;
  // Both reads run to their end, so that neither is left behind when the other fails.
  auto [order, storesError, stores, groupsError, groups] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, readStores(host_.cloud), asio::deferred),
          asio::co_spawn(executor, readCaGroups(host_.cloud), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (storesError) std::rethrow_exception(storesError);
  if (groupsError) std::rethrow_exception(groupsError);
  if (!groups.is_array()) throw CloudError("Réponse Supabase invalide.");
  // A logout or another account's login while reading: these groups are not theirs.
  if (!host_.editorConnected() || host_.cloud.status().email != account) {
    host_.state.sharedRegistry.reset();
    co_return;
  }
  host_.state.sharedRegistry = SharedRegistry{std::move(stores), networkGroups(groups)};
}

asio::awaitable<void> Api::refreshSharedRegistryOrJournal() {
  std::string failure;
  try {
    co_await refreshSharedRegistry();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) co_return;
  host_.state.sharedRegistry.reset();
  host_.state.event("Référentiel réseau indisponible : " + failure);
}

}  // namespace tolvenar
