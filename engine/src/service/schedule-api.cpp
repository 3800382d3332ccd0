#include "service/api.hpp"

#include "unattended/scheduler.hpp"
#include "util/errors.hpp"

namespace tolvenar {

// The « Route automatique » panel's reads and commands; the local page's only (the portal's
// bridge does not pass them).
std::vector<Endpoint> Api::scheduleEndpoints() {
  return {
    {"GET", "/api/planification", NO_GUARD,
     [](Api& api, const Call&) -> Answer { co_return jsonReply(api.host_.scheduler.status()); }},
    {"POST", "/api/planification", NO_GUARD,
     [](Api& api, const Call& call) -> Answer { co_return jsonReply(api.host_.scheduler.save(call.input)); }},
    {"POST", "/api/planification/run", NOT_PREPARING_CATCHUP | NO_COLLECTION | ONE_REMOTE,
     [](Api& api, const Call&) -> Answer {
       const ScheduledOutcome outcome = co_await api.host_.scheduler.runNow();
       if (!outcome.launched) throw UserError(outcome.message);
       Json reply = messageJson(outcome.message);
       reply["id"] = outcome.routeId;
       co_return jsonReply(reply);
     }},
  };
}

}  // namespace tolvenar
