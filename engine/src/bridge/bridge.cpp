/*
 * Decides which cross-origin requests of the hosted portal may reach the engine, and keeps the
 * secrets it decides with. create() loads or makes the pairing code, issueTicket() hands out
 * short-lived values that open /pair once, and the other listed targets need the code itself.
 * check() goes from address and origin to the action, then the secret, then the editor's login; a
 * preflight stops before the secret. It only reports a BridgeOutcome and sets reply headers:
 * serving the accepted target is left to the caller.
 */
#include "bridge/bridge.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/platform.hpp"
#include "util/errors.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tolvenar {
namespace {

constexpr std::string_view DAMAGED = "Fichier de liaison endommagé.";

struct Allowed {
  std::string_view method;
  std::string_view target;
};

// Whatever is not listed is refused, so a new route stays out of the portal's reach until it is
// added here. Method and target must both match exactly: POST /api/start passes, GET /api/start
// does not, nor would a target that still carries a query string.
constexpr Allowed ALLOWED[] = {
    {"GET", "/status"},
    {"GET", "/api/state"},
    {"GET", "/api/setup"},
    {"GET", "/api/history"},
    {"GET", "/api/route"},
    {"GET", "/api/download"},
    {"GET", "/api/diagnostic"},
    {"GET", "/api/commercial/state"},
    {"POST", "/pair"},
    {"POST", "/api/publish/control"},
    {"POST", "/api/publish/history"},
    {"POST", "/api/connect"},
    {"POST", "/api/discover"},
    {"POST", "/api/groups"},
    {"POST", "/api/test"},
    {"POST", "/api/start"},
    {"POST", "/api/stop"},
    {"POST", "/api/resume"},
    {"POST", "/api/retry-errors"},
    {"POST", "/api/open-exports"},
    {"POST", "/api/catchup/preview"},
    {"POST", "/api/catchup/start"},
    {"POST", "/api/commercial/login"},
    {"POST", "/api/commercial/logout"},
    {"POST", "/api/commercial/detect"},
    {"POST", "/api/commercial/map"},
    {"POST", "/api/commercial/test"},
    {"POST", "/api/commercial/start"},
    {"POST", "/api/commercial/stop"},
    {"POST", "/api/commercial/fifo"},
};

bool allowed(std::string_view method, std::string_view target) {
  return std::any_of(std::begin(ALLOWED), std::end(ALLOWED),
                     [&](const Allowed& a) { return a.method == method && a.target == target; });
}

// Must give the 36 lowercase hex digits that isPairingCode demands (18 bytes, two digits each);
// with another length the engine would reject its own file at the next start.
std::string newCode() { return randomHex(18); }

// The code in the file, nullopt when the file does not exist; other read failures are thrown.
std::optional<std::string> readCodeFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // Only a file known to be missing gives nullopt, which lets obtainCode create one. When the
    // existence test itself fails, the file counts as unreadable.
    if (!fs::exists(file, ec) && !ec) return std::nullopt;
    throw fs::filesystem_error("Lecture du fichier de liaison impossible", file,
                               std::make_error_code(std::errc::permission_denied));
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    throw fs::filesystem_error("Lecture du fichier de liaison impossible", file, std::make_error_code(std::errc::io_error));
  }
  // Trimming lets a code followed by a line break pass. An empty file fails the test here and is
  // thrown as damaged, which readSettledCodeFile retries.
  const std::string_view code = trimText(text);
  if (!isPairingCode(code)) throw UserError(std::string(DAMAGED));
  return std::string(code);
}

// A file that another engine is creating at this moment is held by it (Windows) or still
// empty for a few milliseconds: it is read again before being called unreadable or damaged.
std::optional<std::string> readSettledCodeFile(const fs::path& file) {
  constexpr int ATTEMPTS = 20;
  for (int attempt = 1;; ++attempt) {
    try {
      return readCodeFile(file);
    } catch (const std::exception& e) {
      // The last failure goes to the caller. Twenty attempts have nineteen pauses of 50 ms between
      // them, so a damaged file blocks this thread for about 950 ms; a missing one returns at
      // once.
      if (attempt == ATTEMPTS) throw;
      logging::debug(logging::Area::Bridge, std::string("Fichier de liaison relu : ") + e.what());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string obtainCode(const fs::path& file) {
  platform::createPrivateDirectories(file.parent_path());
  if (auto existing = readSettledCodeFile(file)) return *existing;
  const std::string code = newCode();
  // Creation is exclusive, so two engines starting together cannot each keep a code of their own:
  // the one that loses reads the file of the other.
  if (platform::createExclusiveFile(file, code, platform::FileAccess::OwnerOnly)) return code;
  // Another engine created it meanwhile: its code wins.
  if (auto winner = readSettledCodeFile(file)) return *winner;
  throw UserError(std::string(DAMAGED));
}

// Node joins repeated headers with ", "; a repeated secret header thus never validates.
std::optional<std::string> joinedHeader(const http::Request& request, std::string_view name) {
  std::optional<std::string> out;
  for (const auto& h : request.headers) {
    if (h.name.size() != name.size() || !std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      continue;
    }
    out = out ? *out + ", " + h.value : h.value;
  }
  return out;
}

// Splits a comma-separated header into lowercase names without blanks. "X-Tolvenar-Pair,
// Content-Type," gives x-tolvenar-pair and content-type; the empty piece after the last comma is
// dropped.
std::vector<std::string> requestedHeaders(const std::optional<std::string>& value) {
  std::vector<std::string> out;
  if (!value) return out;
  const std::string lower = lowerAscii(*value);
  std::size_t start = 0;
  while (start <= lower.size()) {
    const auto comma = lower.find(',', start);
    const auto item = trim(std::string_view(lower).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

BridgeOutcome refusal(int status, std::string_view error) {
  return {BridgeOutcome::Kind::Refusal, status, std::string(error), {}};
}

}  // namespace

bool isPairingCode(std::string_view text) { return isLowerHex(text, 36); }

Bridge Bridge::create(std::uint16_t port, std::vector<std::string> origins, std::optional<fs::path> file,
                      Clock clock) {
  Bridge bridge;
  bridge.port_ = port;
  // ORIGIN() returns the front of this list, so it must hold at least one origin.
  bridge.ORIGINS_ = std::move(origins);
  bridge.file_ = std::move(file);
  bridge.clock_ = clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
  bridge.code_ = bridge.file_ ? obtainCode(*bridge.file_) : newCode();
  return bridge;
}

std::string Bridge::issueTicket() {
  const auto now = clock_();
  // Expired tickets go first, so that a live one is pushed out only when eight live ones remain;
  // then the oldest makes room.
  std::erase_if(tickets_, [&](const Ticket& t) { return t.expiry <= now; });
  while (tickets_.size() >= MAX_TICKETS) tickets_.pop_front();
  tickets_.push_back({randomHex(32), now + TICKET_LIFETIME});
  return tickets_.back().value;
}

std::string Bridge::rotate() {
  const std::string code = newCode();
  if (file_) {
    fs::path temporary = *file_;
    temporary += platform::pathFromUtf8("." + randomHex(8) + ".tmp");
    try {
      platform::replaceFile(*file_, temporary, code, platform::FileAccess::OwnerOnly);
    } catch (...) {
      // The removal reports into `ec` instead of throwing, so that the write failure is what the
      // caller gets.
      std::error_code ec;
      fs::remove(temporary, ec);
      throw;
    }
    std::error_code ec;
    fs::remove(temporary, ec);
  }
  code_ = code;
  tickets_.clear();
  return code_;
}

bool Bridge::useTicket(const std::optional<std::string>& value) {
  if (!value || !isLowerHex(*value, 64)) return false;
  const auto it = std::find_if(tickets_.begin(), tickets_.end(), [&](const Ticket& t) { return t.value == *value; });
  if (it == tickets_.end()) return false;
  // Copied before the erase, which invalidates the iterator. A ticket presented exactly at its
  // expiry is refused, in line with the cleanup in issueTicket.
  const auto expiry = it->expiry;
  tickets_.erase(it);  // one use, even when expired
  return expiry > clock_();
}

bool Bridge::codeMatches(const std::optional<std::string>& value) const {
  // The shape is tested first, so the comparison only sees two texts of 36 digits.
  return value && isPairingCode(*value) && constantTimeEquals(*value, code_);
}

BridgeOutcome Bridge::check(const http::Request& request, http::Reply& reply, const std::string& path,
                            bool editorConnected) {
  // 1. Our own address and one of the portal origins, or nothing at all.
  const auto host = request.header("Host");
  const auto origin = joinedHeader(request, "Origin");
  // A missing Host or Origin is refused like a wrong one, and this refusal carries no cross-origin
  // header. The port must be the one really listened on, hence setPort.
  if (host != "127.0.0.1:" + std::to_string(port_) || !origin ||
      std::find(ORIGINS_.begin(), ORIGINS_.end(), *origin) == ORIGINS_.end()) {
    return refusal(403, "Origine non autorisée.");
  }
  // 2. and 3. The cross-origin headers stay on every reply of this request, refusals included.
  const std::string target = path.substr(7);
  reply.set("Access-Control-Allow-Origin", *origin);
  // The allowed origin changes with the request, so a cache must not serve one origin's reply to
  // another.
  reply.set("Vary", "Origin");
  // Without this header the portal's script could not read the file name of a download.
  reply.set("Access-Control-Expose-Headers", "Content-Disposition");

  // 4. Preflight.
  if (request.method == "OPTIONS") {
    // An absent header becomes an empty method, which matches no listed action. A preflight that
    // names no headers passes the header test.
    const std::string method = request.header("Access-Control-Request-Method").value_or("");
    const auto headers = requestedHeaders(joinedHeader(request, "Access-Control-Request-Headers"));
    const bool headersOk = std::all_of(headers.begin(), headers.end(), [](const std::string& h) {
      return h == "x-tolvenar-pair" || h == "content-type";
    });
    if (!allowed(method, target) || !headersOk) return refusal(403, "Prévol refusé.");
    reply.set("Access-Control-Allow-Methods", method);
    reply.set("Access-Control-Allow-Headers", "X-Tolvenar-Pair, Content-Type");
    if (request.header("Access-Control-Request-Private-Network") == "true") {
      reply.set("Access-Control-Allow-Private-Network", "true");
    }
    reply.set("Access-Control-Max-Age", "300");
    return {BridgeOutcome::Kind::Preflight, 204, {}, target};
  }
  // 5. Only the listed actions go through the bridge.
  if (!allowed(request.method, target)) return refusal(404, "Action non autorisée.");
  const auto pair = joinedHeader(request, "X-Tolvenar-Pair");
  // 6. The pairing request carries a one-time ticket, not the code.
  if (target == "/pair") {
    // The ticket is used up by this very call, so a repeated /pair request needs a new one. No
    // editor login is asked for here.
    if (!useTicket(pair)) return refusal(401, "Lien ponctuel expiré ou déjà utilisé.");
    return {BridgeOutcome::Kind::Accepted, 200, {}, target};
  }
  // 7. Everything else carries the pairing code.
  if (!codeMatches(pair)) return refusal(401, "Code de liaison incorrect ou expiré.");
  // 8. Beyond the status and the login, an editor must be connected.
  if (target != "/status" && target != "/api/commercial/login" && !editorConnected) {
    return refusal(403, "Connectez un compte éditeur.");
  }
  // 9. Accepted: the frame answers the target.
  return {BridgeOutcome::Kind::Accepted, 200, {}, target};
}

}  // namespace tolvenar
