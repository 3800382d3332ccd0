/*
 * Maps the /api/commercial paths to the Commercial service and to the login and logout of the
 * cloud account. Handlers take fields from the call's input, apply the checks that involve other
 * parts of the host, and wrap the outcome as a JSON reply. Reading the state carries no guard and
 * stop carries a single one, so neither is bound by NO_WORK; the remaining commands share the
 * stricter COMMERCIAL mask.
 */
#include "service/api.hpp"

#include "publication/publish-queue.hpp"
#include "commercial/commercial.hpp"
#include "util/errors.hpp"

namespace tolvenar {

namespace {

constexpr unsigned COMMERCIAL = NOT_PREPARING_CATCHUP | NO_WORK | ONE_REMOTE;

}  // namespace

std::vector<Endpoint> Api::commercialEndpoints() {
  return {
    {"GET", "/api/commercial/state", NO_GUARD,
     [](Api& api, const Call&) -> Answer {
       Json status = api.host_.commercial.status();
       status["portal"] = api.host_.portalOrigin;
       co_return jsonReply(status);
     }},
    {"POST", "/api/commercial/stop", NOT_PREPARING_CATCHUP,
     [](Api& api, const Call&) -> Answer {
       api.host_.commercial.stop();
       co_return jsonReply(messageJson("Arrêt demandé."));
     }},
    {"POST", "/api/commercial/login", COMMERCIAL,
     [](Api& api, const Call& call) -> Answer {
       // Comes before the login, so that a refusal thrown here leaves the present session
       // untouched.
       api.host_.activity.admit(Command::CloudAccount);
       const Json status = co_await api.login(call.input);
       co_return jsonReply(status);
     }},
    {"POST", "/api/commercial/logout", COMMERCIAL,
     [](Api& api, const Call&) -> Answer {
       api.host_.activity.admit(Command::CloudAccount);
       co_return jsonReply(api.logout());
     }},
    {"POST", "/api/commercial/detect", COMMERCIAL,
     [](Api& api, const Call&) -> Answer {
       const Json detection = co_await api.host_.commercial.detect();
       co_return jsonReply(detection);
     }},
    {"POST", "/api/commercial/map", COMMERCIAL,
     [](Api& api, const Call& call) -> Answer {
       Json mapping = member(call.input, "mapping");
       const Json saved = co_await api.host_.commercial.saveMappings(std::move(mapping));
       co_return jsonReply(saved);
     }},
    {"POST", "/api/commercial/test", COMMERCIAL,
     [](Api& api, const Call& call) -> Answer {
       std::string id = scalarText(member(call.input, "id")).value_or("");
       std::string year = scalarText(member(call.input, "year")).value_or("");
       const Json report = co_await api.host_.commercial.test(std::move(id), std::move(year));
       co_return jsonReply(report);
     }},
    {"POST", "/api/commercial/start", COMMERCIAL,
     [](Api& api, const Call& call) -> Answer {
       Commercial& commercial = api.host_.commercial;
       if (!api.host_.editorConnected() || !commercial.detected()) {
         throw UserError("Connecte Supabase et analyse Annuelle.");
       }
       // Only the JSON boolean true resumes; a missing field or the text "true" asks for a new
       // plan. On a resume, start() leaves ids and years unused.
       const bool resume = member(call.input, "resume") == true;
       if (resume && !commercial.hasPlan()) throw UserError("Aucune route commerciale sauvegardée.");
       // Returns once the collection is spawned, so the reply reports a launch and not a result;
       // progress is read from the state path.
       commercial.start(resume, textsOf(member(call.input, "ids")), textsOf(member(call.input, "years")));
       co_return jsonReply(messageJson("Collecte annuelle lancée."));
     }},
    {"POST", "/api/commercial/fifo", COMMERCIAL,
     [](Api& api, const Call&) -> Answer {
       if (!api.host_.queue.status().enabled) {
         throw UserError("Publication en pause : vérifie les paramètres avancés de Valorisation Stock.");
       }
       api.host_.activity.admit(Command::SyncFifo);
       const Json result = co_await api.host_.commercial.syncFIFO();
       co_return jsonReply(result);
     }},
    {"POST", "/api/commercial/*", COMMERCIAL,
     [](Api&, const Call&) -> Answer {
       throw UserError("Action commerciale inconnue.");
       // Not reached, but its co_return makes this lambda a coroutine like the others, so the
       // error above surfaces when the answer is awaited.
       co_return http::Reply();
     }}
  };
}

}  // namespace tolvenar
