/*
 * Serves two queue commands: one sets whether the queue is enabled, the other offers the stored
 * routes to it, kicks it and answers with the number added beside the queue's status.
 */
#include "service/api.hpp"

#include <limits>

#include "publication/publish-queue.hpp"
#include "routes/route-store.hpp"
#include "service/service-state.hpp"
#include "util/errors.hpp"
#include "util/file-failure.hpp"

namespace tolvenar {

std::vector<Endpoint> Api::publicationEndpoints() {
  return {
    {"POST", "/api/publish/control", ONE_REMOTE,
     [](Api& api, const Call& call) -> Answer {
       const Json& enabled = member(call.input, "enabled");
       // Only a JSON boolean passes: 1 or "true" is refused, not converted.
       if (!enabled.is_boolean()) throw UserError("Option invalide.");
       co_return jsonReply(toJson(api.host_.queue.setEnabled(enabled.get<bool>())));
     }},
    {"POST", "/api/publish/history", ONE_REMOTE,
     [](Api& api, const Call& call) -> Answer {
       if (!api.host_.editorConnected()) throw UserError("Connecte Supabase.");
       api.host_.activity.admit(Command::ImportHistory);
       co_return jsonReply(api.publishHistory(call.input));
     }}
  };
}

Json Api::publishHistory(const Json& input) {
  // Only a literal true turns this on; 1 or "true" counts as false.
  const bool includeLocalOnly = member(input, "includeLocalOnly") == Json(true);
  std::size_t added = 0;
  for (const HistoryEntry& entry : host_.routes.list(std::numeric_limits<std::size_t>::max())) {
    // A listed route that does not load is skipped; the others are still added and counted.
    if (auto route = host_.routes.load(entry.id)) added += host_.queue.addRun(*route, true, includeLocalOnly);
  }
  // Kicked once, after every route has been offered, even when nothing was added.
  host_.queue.kick();
  Json reply = messageJson(std::to_string(added) + " éléments ajoutés à la file locale.");
  // The queue's own last message would hide the count the user asked for.
  const Json status = toJson(host_.queue.status());
  for (const auto& [key, value] : status.items()) {
    if (key != "message") reply[key] = value;
  }
  return reply;
}

}  // namespace tolvenar
