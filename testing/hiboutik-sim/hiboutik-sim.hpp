#pragma once

// A simulated Hiboutik back office: login page and session cookie, the Ventes section on a
// plain load of "/", the Stock section behind the post show_tab=synthese_inventaire, and a
// control endpoint under /__sim/ that counts what a client really did. Runs on the caller's
// event loop so that browser tests can drive it in-process.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace tolvenar::http {
class Server;
}

namespace tolvenar::sim {

// How the Stock form's Valider reaches the report.
enum class ReportDelivery {
  Navigation,  // the form posts natively and the answer is the whole page
  FetchHtml,   // a page script posts with fetch; the JSON answer wraps the report's HTML
  FetchRows,   // a page script posts with fetch; the JSON answer holds rows that the page renders
};

// Where Hiboutik says that another inventory calculation is running.
enum class SimLock {
  None,
  InAnswer,  // the answer holds the lock sentence (with Navigation, the page it shows)
  PageOnly,  // with fetch, the answer holds only a code and the page script shows the sentence
  EscapedInAnswer,  // with fetch, a French lock in a JSON member the page ignores, accents escaped
};

// Where the annual report shows the lock sentence.
enum class AnnualLock { None, InPage, ScriptOnly };

// What the annual report shows for one point of sale and one year.
struct AnnualYear {
  int firstMonth = 1;  // months shown, firstMonth to lastMonth
  int lastMonth = 12;
  std::vector<int> redByClass;   // first cell carries text-danger
  std::vector<int> redByColour;  // first cell only coloured red, no class
  bool noTable = false;          // the answer holds the form and no table
};

// Synthèses > Annuelle.
struct AnnualOptions {
  std::vector<std::pair<std::string, std::string>> stores = defaultStores();
  std::map<std::string, AnnualYear> years = defaultYears();  // by "store|year"; others: 12 plain months
  std::string alert;           // an error alert in the answer, instead of the table
  AnnualLock lock = AnnualLock::None;
  int loadingMs = 0;           // the processing indicator shows this long before the table is drawn
  std::string answerStore;     // the answer selects this point of sale instead of the posted one
  std::string renameColumn;    // "Marge HT" is headed with this text
  bool deferRender = false;    // rows given to DataTables as data, drawn only when shown
  bool validerInert = false;   // Valider is a plain button that does nothing
  int busyNext = 0;            // the next N validations answer the lock in the page

  static std::vector<std::pair<std::string, std::string>> defaultStores();
  static std::map<std::string, AnnualYear> defaultYears();
};

struct SimOptions {
  bool requireLogin = true;    // a visit without the session cookie gets the login page
  bool menuForm = true;        // the navigation menu carries Hiboutik's own form posting show_tab to "/"
  bool stockHome = false;      // a plain load of "/" shows Synthèses > Stock instead of Ventes
  bool stockPostWorks = true;  // false: the section post answers the Ventes page again
  bool flatpickr = false;      // the date input carries a flatpickr-like picker (input._flatpickr, visible altInput)
  bool methodSelect = true;    // the Stock form has a method selector
  ReportDelivery delivery = ReportDelivery::Navigation;
  bool jsonBody = false;  // with fetch, the page posts the form as a JSON object instead of form-encoded
  int computeMs = 0;                        // time the report takes to compute
  std::map<std::string, int> storeComputeMs;  // per store value, overriding computeMs
  SimLock lock = SimLock::None;
  int busyNext = 0;  // the next N valuations answer with the lock sentence, then they compute again
  bool sameFigures = false;   // every store and date gives the same report, as a previous store's
  // > 0: a report lists between three quarters of this many products and this many (at most
  // 20,000), deterministic per store and date, as a real store's Stock report does; else 3 to 5.
  int reportProducts = 0;
  // POST /ajax/notifications, unrelated to the Stock form, answers only after this long.
  int notificationsMs = 60000;
  int replayDriftCents = 0;  // a replay's report is this far from the form's
  std::map<std::string, int> dateReplayDriftCents;  // per stock date, overriding replayDriftCents
  bool loginRedirect = false;  // a post without a session is redirected to "/", which shows the login page
  int expireAfterReports = 0;  // > 0: every session expires once that many more reports were answered
  int statusNext = 0;          // the next N valuations answer an error page with `errorStatus`
  int errorStatus = 500;
  // (value, text) of the store selector's options.
  std::vector<std::pair<std::string, std::string>> stores = defaultStores();
  AnnualOptions annual;

  static std::vector<std::pair<std::string, std::string>> defaultStores();
};

struct SimCounters {
  int pageLoads = 0;     // GET "/" (document loads), whatever the answer
  int sectionPosts = 0;  // POST "/" with show_tab=synthese_inventaire and no store or date, session or not
  int logins = 0;        // successful POST /login
  int reportPosts = 0;   // POST "/" of the Stock form with a store and a date (Valider or a replay)
  int replays = 0;       // those of them sent neither by a navigation nor by the page's own script
  int busyAnswers = 0;   // valuations answered with the lock sentence
  int annualPosts = 0;   // validations of the annual report, session or not
};

// One month of the annual report: deterministic per point of sale, year and month, with
// CA HT - PA HT = Marge HT; this year's months after the current one are zero.
struct AnnualFigures {
  long long ttcCents = 0;
  long long htCents = 0;
  long long costCents = 0;
  long long marginCents = 0;
  long long sales = 0;
  long long products = 0;
};
AnnualFigures annualFigures(const std::string& store, int year, int month);

// A Stock form submission: what the valuation report is computed from.
struct StockQuery {
  std::string store;
  std::string date;
  std::string method;
  std::string hide;
  long long driftCents = 0;  // an extra line of that amount
};

// The HTML shown under the Stock form for a submitted query: a table of products and its total.
std::string valuationReport(const SimOptions& options, const StockQuery& query);
// That report's total in cents, deterministic per store, date and method.
long long valuationCents(const SimOptions& options, const StockQuery& query);

inline constexpr int MAX_REPORT_PRODUCTS = 20000;

// Hiboutik's lock sentence.
constexpr const char* LOCK_SENTENCE = "An inventory process is already running";

class HiboutikSim {
 public:
  HiboutikSim(boost::asio::io_context& io, SimOptions options = {});
  ~HiboutikSim();
  HiboutikSim(const HiboutikSim&) = delete;
  HiboutikSim& operator=(const HiboutikSim&) = delete;

  // Binds and starts serving; throws boost::system::system_error on failure.
  void listen(std::uint16_t port = 0, const std::string& address = "127.0.0.1");
  std::uint16_t port() const;
  std::string baseUrl() const;  // "http://127.0.0.1:PORT/"

  SimOptions& options();  // changeable between requests
  const SimCounters& counters() const;
  void resetCounters();

  // "name=value" of a valid session, as a logged-in browser holds it.
  std::string sessionCookie() const;
  static constexpr const char* COOKIE_NAME = "HBSESSID";
  // Every existing session cookie stops being valid.
  void expireSessions();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<http::Server> server_;
  std::string address_;
};

}  // namespace tolvenar::sim
