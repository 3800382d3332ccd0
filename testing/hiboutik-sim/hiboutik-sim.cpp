#include "hiboutik-sim.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string_view>

#include "http/server.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace tolvenar::sim {

namespace asio = boost::asio;

namespace {

// The limit handed to readBody for forms and option changes alike: 64 * 1024 = 65,536 bytes. When
// readBody returns no body, a form counts as empty and an option change is refused as invalid
// JSON.
constexpr std::size_t FORM_LIMIT = 64 * 1024;
// These names are what post() looks up, while the page markup and the scripts spell the same names
// out as literals. Renaming one side alone makes a submitted report look like a plain section
// post.
constexpr std::string_view SECTION_FIELD = "show_tab";
constexpr std::string_view STOCK_SECTION = "synthese_inventaire";
constexpr std::string_view STORE_FIELD = "mon_emp_stock_physique_affiche";
constexpr std::string_view DATE_FIELD = "ma_date_inventaire_affiche_stats_ini";
constexpr std::string_view METHOD_FIELD = "methode_valorisation";
constexpr std::string_view HIDE_FIELD = "masquer_produits_geres_en_stock_hors_stock";

using Fields = std::vector<std::pair<std::string, std::string>>;

// Covers both quote characters as well as the angle brackets and ampersand, so the result fits
// inside a quoted attribute as well as in element text. Apply it once per value: a second pass
// would turn "&amp;" into "&amp;amp;".
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}


// The first entry wins when a name is repeated. An absent field gives nullopt and an empty one
// gives an empty string, a difference post() relies on to tell a report from a section post.
std::optional<std::string> field(const Fields& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Walks the header one semicolon at a time: in "a=1; b=2" the second item is trimmed to "b=2"
// before its name is compared. Items without "=" are skipped, the first match wins, and a missing
// header gives nullopt.
std::optional<std::string> cookie(const http::Request& request, std::string_view name) {
  const auto header = request.header("Cookie");
  std::string_view rest = header ? std::string_view(*header) : std::string_view{};
  while (!rest.empty()) {
    const auto semi = rest.find(';');
    const auto item = trim(rest.substr(0, semi));
    // With no semicolon left, the rest must become empty here, since that is what ends the loop.
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    const auto eq = item.find('=');
    // The split is at the first "=", so a value that contains "=" itself comes back whole.
    if (eq != std::string_view::npos && item.substr(0, eq) == name) return std::string(item.substr(eq + 1));
  }
  return std::nullopt;
}

// UTC keeps the default date and the annual year and month independent of the machine's time zone.
// Near midnight the result can differ from the local date.
std::string todayUtc() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

http::Reply html(std::string body, int status = 200) {
  // no-store: every reload and history move reaches the server, so the counters stay exact.
  return http::Reply{status,
                     {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
                     std::move(body)};
}

http::Reply json(const Json& value, int status = 200) {
  return http::Reply{status,
                     {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}},
                     jsonText(value)};
}

const char* STYLE = R"(<style>
body{font-family:Arial,Helvetica,sans-serif;margin:0;background:#f4f5f7;color:#222}
header{background:#1f3a5a;color:#fff;padding:10px 20px;font-size:20px}
nav.menu{background:#2c4f78;padding:0 20px}
nav.menu>ul{list-style:none;margin:0;padding:0;display:flex;gap:24px}
nav.menu li{color:#dbe6f3;padding:8px 0;position:relative}
nav.menu a,nav.menu button.menu-link{color:#fff;text-decoration:none;background:none;border:0;font:inherit;cursor:pointer;padding:0}
nav.menu ul ul{list-style:none;display:inline-flex;gap:12px;margin:0 0 0 8px;padding:0}
main{padding:20px}
.form-group{display:inline-block;vertical-align:top;margin:0 16px 12px 0}
.form-group label{display:block;font-size:13px;margin-bottom:4px}
.form-control{padding:4px 6px;min-width:180px}
.btn{padding:6px 16px;background:#2c7be5;color:#fff;border:0;border-radius:3px;cursor:pointer}
table{border-collapse:collapse;background:#fff}td,th{border:1px solid #ccd;padding:4px 10px}
.alert{color:#a00;margin-bottom:12px}
</style>)";

// Only the title is escaped. The navigation and the content are inserted as markup, so callers
// must escape any data they put in them.
std::string layout(const std::string& title, const std::string& nav, const std::string& content) {
  return "<!DOCTYPE html>\n<html lang=\"fr\"><head><meta charset=\"utf-8\"><title>" + escape(title) +
         " - Hiboutik</title>" + STYLE + "</head><body><header>Hiboutik</header>" + nav + "<main>" + content +
         "</main></body></html>";
}

// With menuForm on, the Stock entry is a form that posts show_tab to "/", which post() counts as a
// section post. With it off, the entry is plain text that submits nothing.
std::string menu(const SimOptions& options) {
  std::string stock = options.menuForm
                          ? "<form method=\"post\" action=\"/\" class=\"menu-form\">"
                            "<input type=\"hidden\" name=\"show_tab\" value=\"synthese_inventaire\">"
                            "<button type=\"submit\" class=\"menu-link\">Stock</button></form>"
                          : "<span class=\"menu-link\">Stock</span>";
  return "<nav class=\"menu\"><ul><li><a href=\"/\">Ventes</a></li><li>Produits</li><li>Clients</li>"
         "<li>Synthèses<ul><li>" +
         stock + "</li><li><a href=\"/synthese-annuelle\">Annuelle</a></li></ul></li></ul></nav>";
}

// This page is sent with status 200 in place of the page asked for, so a client has to recognise
// the login form by its content. An empty error leaves the alert paragraph out.
std::string loginPage(const std::string& error) {
  std::string alert = error.empty() ? "" : "<p class=\"alert\">" + escape(error) + "</p>";
  return layout("Connexion", "",
                "<h1>Connexion à votre compte</h1>" + alert +
                    "<form method=\"post\" action=\"/login\" id=\"login_form\">"
                    "<div class=\"form-group\"><label for=\"username\">Identifiant</label>"
                    "<input type=\"text\" class=\"form-control\" name=\"username\" id=\"username\" autocomplete=\"username\"></div>"
                    "<div class=\"form-group\"><label for=\"password\">Mot de passe</label>"
                    "<input type=\"password\" class=\"form-control\" name=\"password\" id=\"password\" autocomplete=\"current-password\"></div>"
                    "<div><button type=\"submit\" class=\"btn\">Se connecter</button></div></form>");
}

// The figures are fixed text. Besides being the home page when stockHome is off, this is what
// post() returns when a section post is not recognised or stockPostWorks is off.
std::string ventesPage(const SimOptions& options) {
  return layout("Ventes", menu(options),
                "<h1>Ventes</h1><p>Ventes du jour, tous points de vente.</p>"
                "<table id=\"ventes_du_jour\"><thead><tr><th>Ticket</th><th>Heure</th><th>Montant TTC</th></tr></thead><tbody>"
                "<tr><td>10231</td><td>09:12</td><td>24,90 €</td></tr>"
                "<tr><td>10232</td><td>09:47</td><td>112,00 €</td></tr>"
                "<tr><td>10233</td><td>10:05</td><td>8,50 €</td></tr>"
                "</tbody></table>");
}

// When no option's value equals the selected one, none is marked and a browser shows the first
// entry of the list instead.
std::string optionTag(const std::string& value, const std::string& text, const std::string& selected) {
  return "<option value=\"" + escape(value) + "\"" + (value == selected ? " selected" : "") + ">" + escape(text) +
         "</option>";
}

// The id must be the same as the one inside the control, or the label is tied to nothing. All
// three arguments go in unescaped, so the control has to arrive as finished markup.
std::string formGroup(std::string_view id, std::string_view label, const std::string& control) {
  return "<div class=\"form-group col-md-3\"><label for=\"" + std::string(id) + "\">" + std::string(label) +
         "</label>" + control + "</div>";
}

// Loaded only with the flatpickr option: mimics the library's instance at input._flatpickr,
// its visible altInput and setDate(date, triggerChange), so that the engine's picker path runs.
const char* FLATPICKR_SCRIPT = R"(<script>
(function () {
  var input = document.getElementById('ma_date_inventaire_affiche_stats_ini');
  var alt = document.createElement('input');
  alt.type = 'text';
  alt.className = 'form-control flatpickr-alt-input';
  alt.readOnly = true;
  alt.placeholder = 'Choisir une date';
  input.classList.add('flatpickr-input');
  input.style.display = 'none';
  input.parentNode.insertBefore(alt, input.nextSibling);
  function pad(n) { return (n < 10 ? '0' : '') + n; }
  function parse(value) {
    if (value instanceof Date) return isNaN(value) ? null : value;
    var m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(value || ''));
    if (!m) return null;
    var d = new Date(+m[1], +m[2] - 1, +m[3]);
    return d.getMonth() === +m[2] - 1 ? d : null;
  }
  var instance = {
    element: input,
    input: input,
    altInput: alt,
    selectedDates: [],
    config: { dateFormat: 'Y-m-d', altInput: true, altFormat: 'd/m/Y' },
    setDateCalls: 0,
    formatDate: function (d, format) {
      return format === 'd/m/Y' ? pad(d.getDate()) + '/' + pad(d.getMonth() + 1) + '/' + d.getFullYear()
                                : d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate());
    },
    setDate: function (date, triggerChange) {
      this.setDateCalls++;
      var d = parse(date);
      this.selectedDates = d ? [d] : [];
      input.value = d ? this.formatDate(d, 'Y-m-d') : '';
      alt.value = d ? this.formatDate(d, 'd/m/Y') : '';
      if (triggerChange) input.dispatchEvent(new Event('change', { bubbles: true }));
    },
    clear: function () { this.setDate(null, true); }
  };
  instance.setDate(input.value, false);
  instance.setDateCalls = 0;
  input._flatpickr = instance;
})();
</script>)";

// With a fetch delivery: the page script that takes the submission over.
const char* FETCH_SCRIPT = R"(<script>
(function () {
  var form = document.getElementById('form_synthese_inventaire');
  var result = document.getElementById('resultat_inventaire');
  var notice = document.getElementById('calcul_en_cours');
  function cell(tag, text) { var c = document.createElement(tag); c.textContent = text; return c; }
  function render(answer) {
    var table = document.createElement('table');
    var head = table.createTHead().insertRow();
    ['Produit', 'Quantité', 'P.U.', 'Total'].forEach(function (h) { head.appendChild(cell('th', h)); });
    var body = table.createTBody();
    answer.rows.forEach(function (r) {
      var tr = body.insertRow();
      r.forEach(function (t) { tr.appendChild(cell('td', t)); });
    });
    var foot = table.createTFoot().insertRow();
    var label = cell('td', 'Total général');
    label.setAttribute('colspan', '3');
    foot.appendChild(label);
    foot.appendChild(cell('td', answer.total));
    result.replaceChildren(table);
  }
  form.addEventListener('submit', function (event) {
    event.preventDefault();
    notice.textContent = 'Calcul en cours…';
    var json = form.hasAttribute('data-json');
    fetch('/', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'X-Requested-With': 'XMLHttpRequest',
                 'Content-Type': json ? 'application/json' : 'application/x-www-form-urlencoded; charset=UTF-8',
                 'X-Hiboutik-Page': '1' },
      body: json ? JSON.stringify(Object.fromEntries(new FormData(form)))
                 : new URLSearchParams(new FormData(form)).toString()
    }).then(function (r) { return r.json(); }).then(function (answer) {
      notice.textContent = '';
      if (answer.error) notice.textContent = answer.error;
      else if (answer.error_code === 'inventory_busy') notice.textContent = 'An inventory process is already running';
      else if (answer.data && answer.data.html) result.innerHTML = answer.data.html;
      else if (answer.rows) render(answer);
    });
  });
})();
</script>)";

// Money is kept in whole cents so that line totals and the grand total add up exactly; text
// formatting happens last, in euros().
struct ReportLine {
  std::string product;
  int quantity;
  long long unitCents;
};

// Deterministic figures: FNV-1a of the store, date and method picks quantities and prices.
std::vector<ReportLine> reportLines(const SimOptions& options, const StockQuery& query) {
  // With sameFigures the key is constant, so different stores, dates and methods give the same
  // lines. Otherwise a key such as "1|2025-01-31|fifo" makes any of the three change the figures.
  // The hide choice is not part of the key and has no effect on the report.
  const std::string key = options.sameFigures ? std::string("same") : query.store + "|" + query.date + "|" + query.method;
  std::uint64_t seed = 14695981039346656037ull;
  // The loop variable is unsigned so that bytes of accented text are not sign-extended before the
  // XOR. Overflow of the unsigned product wraps by definition and is part of the hash.
  for (unsigned char c : key) seed = (seed ^ c) * 1099511628211ull;
  static const char* PRODUCTS[] = {"Chaise Orme", "Lampe Brune", "Table basse", "Tapis laine", "Miroir rond"};
  std::vector<ReportLine> lines;
  if (options.reportProducts > 0) {
    // A real store's size: the count depends on the store and date (the method changes only figures).
    const int most = std::min(options.reportProducts, MAX_REPORT_PRODUCTS);
    // A second hash without the method, so that switching between "fifo" and "pamp" keeps the
    // number of products and changes only quantities and prices.
    std::uint64_t size = 14695981039346656037ull;
    for (unsigned char c : options.sameFigures ? std::string("same") : query.store + "|" + query.date)
      size = (size ^ c) * 1099511628211ull;
    // The count lies between three quarters of the maximum and the maximum: for 10, least is 7 and
    // the result is 7 to 10. For 1, the division gives 0 and is raised to 1, so the report is not
    // left empty.
    const int least = std::max(1, most * 3 / 4);
    // The + 1 makes the upper bound reachable and also keeps the divisor at 1 or more when least
    // equals most.
    const int count = least + static_cast<int>(size % static_cast<std::uint64_t>(most - least + 1));
    // One more place than the count, for the drift line that may follow.
    lines.reserve(static_cast<std::size_t>(count) + 1);
    char name[64];
    for (int i = 0; i < count; ++i) {
      // The seed advances once per line, and the quantity and price are then taken from its upper
      // bits. Lines therefore depend on their position: a longer list begins with the same lines
      // as a shorter one made from the same seed.
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      // The number keeps names distinct although the five base names repeat: index 0 gives "Chaise
      // Orme 00001" and index 5 gives "Chaise Orme 00006".
      std::snprintf(name, sizeof name, "%s %05d", PRODUCTS[i % 5], i + 1);
      // Quantities run from 1 to 20 and unit prices from 50 to 9049 cents, that is 0,50 to 90,49.
      lines.push_back({name, 1 + static_cast<int>((seed >> 33) % 20), 50 + static_cast<long long>((seed >> 40) % 9000)});
    }
  } else {
    // Gives 3, 4 or 5 lines. The upper end matches the five entries of PRODUCTS, which the loop
    // below indexes directly, so raising it requires more names.
    const int count = 3 + static_cast<int>(seed % 3);
    for (int i = 0; i < count; ++i) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      lines.push_back({PRODUCTS[i], 1 + static_cast<int>((seed >> 33) % 20), 500 + static_cast<long long>((seed >> 40) % 9000)});
    }
  }
  // A single unit at the drift price moves the grand total by exactly driftCents and leaves the
  // other lines as they were.
  if (query.driftCents != 0) lines.push_back({"Ecart", 1, query.driftCents});
  return lines;
}

// For 1234567 cents, whole is "12345", a space goes in at position 2, and the remainder 67 follows
// the comma: "12 345,67 €".
std::string euros(long long cents) {
  std::string whole = std::to_string(cents / 100);
  // Groups are cut from the right, so each insertion leaves the positions still to be visited
  // unchanged. Three digits or fewer start at zero or below and get no space.
  for (int i = static_cast<int>(whole.size()) - 3; i > 0; i -= 3) whole.insert(static_cast<std::size_t>(i), " ");
  // Cents below 10 need the extra zero: 805 cents must read "8,05", not "8,5".
  const long long rest = cents % 100;
  return whole + "," + (rest < 10 ? "0" : "") + std::to_string(rest) + " €";
}

// Cells are already formatted as text here, and both valuationReport and the fetchRows answer take
// them from this function, so the two deliveries show identical strings.
Json reportRows(const SimOptions& options, const StockQuery& query) {
  Json rows = Json::array();
  for (const auto& line : reportLines(options, query)) {
    rows.push_back(Json::array({line.product, std::to_string(line.quantity), euros(line.unitCents),
                                euros(line.quantity * line.unitCents)}));
  }
  return rows;
}

// The shown query only decides which options are selected and which date is filled in. Figures are
// added by stockPage below the form.
std::string stockForm(const SimOptions& options, const StockQuery& shown) {
  std::string stores;
  for (const auto& [value, text] : options.stores) stores += optionTag(value, text, shown.store);
  std::string controls =
      formGroup(STORE_FIELD, "Emplacement de stock",
                "<select class=\"form-control\" name=\"mon_emp_stock_physique_affiche\" id=\"mon_emp_stock_physique_affiche\">" +
                    stores + "</select>") +
      formGroup(DATE_FIELD, "Date de l'inventaire",
                "<input type=\"text\" class=\"form-control\" name=\"ma_date_inventaire_affiche_stats_ini\" "
                "id=\"ma_date_inventaire_affiche_stats_ini\" value=\"" +
                    escape(shown.date) + "\">");
  // Without this select the browser sends no method, and post() then uses an empty one. An empty
  // method hashes differently from "fifo", so the figures are not those of the FIFO choice.
  if (options.methodSelect) {
    controls += formGroup(METHOD_FIELD, "Méthode de valorisation",
                          "<select class=\"form-control\" name=\"methode_valorisation\" id=\"methode_valorisation\">" +
                              optionTag("fifo", "FIFO", shown.method) +
                              optionTag("pamp", "Prix d'achat moyen", shown.method) + "</select>");
  }
  controls += formGroup(HIDE_FIELD, "Masquer les produits gérés en stock mais hors stock",
                        "<select class=\"form-control\" name=\"masquer_produits_geres_en_stock_hors_stock\" "
                        "id=\"masquer_produits_geres_en_stock_hors_stock\">" +
                            optionTag("1", "Oui", shown.hide) + optionTag("0", "Non", shown.hide) + "</select>");
  // This attribute is read by the page script of the fetch deliveries to choose a JSON body over a
  // form-encoded one. A plain form submission ignores it.
  const std::string json = options.jsonBody ? " data-json" : "";
  return "<form method=\"post\" action=\"/\" id=\"form_synthese_inventaire\"" + json + ">"
         "<input type=\"hidden\" name=\"show_tab\" value=\"synthese_inventaire\">"
         "<div class=\"row\">" +
         controls +
         "</div><div><button type=\"submit\" class=\"btn btn-primary\" id=\"valider_inventaire\">Valider</button></div>"
         "</form>";
}

// `posted` is the submitted query, or none for the section post (the form alone).
std::string stockPage(const SimOptions& options, const std::optional<StockQuery>& posted) {
  // Before any submission the form proposes the first store, today in UTC, FIFO and hiding
  // switched on. An empty store list gives an empty store value.
  StockQuery shown{options.stores.empty() ? "" : options.stores.front().first, todayUtc(), "fifo", "1"};
  if (posted) shown = *posted;
  std::string content = "<p class=\"breadcrumb\">Synthèses &gt; Stock</p><h1>Stock</h1>" + stockForm(options, shown);
  // The paragraph is present even when empty because the fetch script looks it up by id and writes
  // its progress and error texts there.
  content += "<p class=\"alert\" id=\"calcul_en_cours\"></p>";
  std::string report;
  // For a full page any lock other than None puts the lock sentence where the table would be. The
  // finer lock variants differ only in fetch answers.
  if (posted) report = options.lock == SimLock::None ? valuationReport(options, *posted) : "<p class=\"alert\">" + std::string(LOCK_SENTENCE) + "</p>";
  content += "<div id=\"resultat_inventaire\">" + report + "</div>";
  // Both scripts run as soon as the browser parses them and look elements up by id, so they have
  // to come after the form and the result block.
  if (options.flatpickr) content += FLATPICKR_SCRIPT;
  if (options.delivery != ReportDelivery::Navigation) content += FETCH_SCRIPT;
  return layout("Synthèses > Stock", menu(options), content);
}


// ---- Synthèses > Annuelle

constexpr std::string_view ANNUAL_PATH = "/synthese-annuelle";
constexpr int FIRST_ANNUAL_YEAR = 2023;

// Only the store and the year influence the figures. The start month and the type are carried
// along so that the answered form shows what was submitted.
struct AnnualQuery {
  std::string store;
  int year = 0;
  std::string startMonth = "1";
  std::string type = "total";
};

// Cuts the text date by position: "2025-03-09" gives 2025 here and "03", hence 3, for the month
// below. Both depend on todayUtc keeping its layout.
int currentYear() { return std::stoi(todayUtc().substr(0, 4)); }
int currentMonth() { return std::stoi(todayUtc().substr(5, 2)); }

// "21 254,61": the way Hiboutik writes amounts in the annual table.
std::string amount(long long cents) {
  // The sign is taken off first because division and remainder of a negative number would both
  // come out negative. For -5 the magnitude gives "0" and "05", and the result is "-0,05".
  const bool negative = cents < 0;
  const long long magnitude = negative ? -cents : cents;
  std::string whole = std::to_string(magnitude / 100);
  for (int i = static_cast<int>(whole.size()) - 3; i > 0; i -= 3) whole.insert(static_cast<std::size_t>(i), " ");
  const long long rest = magnitude % 100;
  return (negative ? "-" : "") + whole + "," + (rest < 10 ? "0" : "") + std::to_string(rest);
}

// Works in tenths of a percent and truncates: 1 of 3 gives 333, printed "33,3 %". A zero whole is
// caught first because months still to come have no turnover to divide by.
std::string percent(long long part, long long whole) {
  if (whole == 0) return "0,0 %";
  const long long tenths = part * 1000 / whole;
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " %";
}

const char* MONTH_NAMES[] = {"janvier", "février", "mars",      "avril",   "mai",      "juin",
                             "juillet", "août",    "septembre", "octobre", "novembre", "décembre"};

std::string annualForm(const SimOptions& options, const AnnualQuery& shown) {
  std::string stores;
  for (const auto& [value, text] : options.annual.stores) stores += optionTag(value, text, shown.store);
  std::string years;
  // The list ends at the current year, so it grows by itself at the turn of the year in UTC.
  for (int y = FIRST_ANNUAL_YEAR; y <= currentYear(); ++y) years += optionTag(std::to_string(y), std::to_string(y), std::to_string(shown.year));
  std::string months;
  for (int m = 1; m <= 12; ++m) months += optionTag(std::to_string(m), MONTH_NAMES[m - 1], shown.startMonth);
  const std::string types = optionTag("total", "Total", shown.type) + optionTag("categories", "Catégories", shown.type);
  // A button of type "button" does not submit a form by itself, so in the inert case a click on
  // Valider sends nothing. The id and label stay the same in both cases.
  const std::string button = options.annual.validerInert
                                 ? "<button type=\"button\" class=\"btn btn-primary\" id=\"valider_annuelle\">Valider</button>"
                                 : "<button type=\"submit\" class=\"btn btn-primary\" id=\"valider_annuelle\">Valider</button>";
  return "<form method=\"post\" action=\"" + std::string(ANNUAL_PATH) + "\" id=\"form_synthese_annuelle\"><div class=\"row\">" +
         formGroup("annuelle_point_de_vente", "Point de vente",
                   "<select class=\"form-control\" name=\"point_de_vente\" id=\"annuelle_point_de_vente\">" + stores + "</select>") +
         formGroup("annuelle_annee", "Année",
                   "<select class=\"form-control\" name=\"annee\" id=\"annuelle_annee\">" + years + "</select>") +
         formGroup("annuelle_mois", "À partir de",
                   "<select class=\"form-control\" name=\"mois_debut\" id=\"annuelle_mois\">" + months + "</select>") +
         formGroup("annuelle_type", "Type",
                   "<select class=\"form-control\" name=\"type\" id=\"annuelle_type\">" + types + "</select>") +
         "</div><div>" + button + "</div></form>";
}

// Looks up a setup under "store|year", for example "12|2025", and falls back to a shared default.
// The returned reference points into the options, so it must not be kept across a change to
// annual.years.
const AnnualYear& annualYear(const SimOptions& options, const AnnualQuery& query) {
  static const AnnualYear plain;
  const auto found = options.annual.years.find(query.store + "|" + std::to_string(query.year));
  return found == options.annual.years.end() ? plain : found->second;
}

bool listHas(const std::vector<int>& list, int value) { return std::find(list.begin(), list.end(), value) != list.end(); }

// The table's rows as texts: one per month shown, then the "Total" line.
std::vector<std::vector<std::string>> annualRows(const AnnualQuery& query, const AnnualYear& setup) {
  std::vector<std::vector<std::string>> rows;
  AnnualFigures total;
  // The bounds are clamped to 1 to 12. If the first month is after the last, no month row is made
  // and the table holds just a Total line of zeros. The submitted start month is not consulted.
  for (int m = std::max(1, setup.firstMonth); m <= std::min(12, setup.lastMonth); ++m) {
    const AnnualFigures f = annualFigures(query.store, query.year, m);
    total.ttcCents += f.ttcCents;
    total.htCents += f.htCents;
    total.costCents += f.costCents;
    total.marginCents += f.marginCents;
    total.sales += f.sales;
    total.products += f.products;
    const std::string label = (m < 10 ? "0" : "") + std::to_string(m) + "/" + std::to_string(query.year);
    // The average basket is turnover with tax divided by the number of sales; the zero check
    // covers months without sales, such as future ones.
    rows.push_back({label, amount(f.ttcCents), amount(f.htCents), amount(f.costCents), amount(f.marginCents),
                    percent(f.marginCents, f.htCents), std::to_string(f.sales), std::to_string(f.products),
                    amount(f.sales == 0 ? 0 : f.ttcCents / f.sales)});
  }
  // The percentage and the average are worked out again from the summed amounts. Adding up or
  // averaging the monthly percentages would give a different, wrong total.
  rows.push_back({"Total", amount(total.ttcCents), amount(total.htCents), amount(total.costCents), amount(total.marginCents),
                  percent(total.marginCents, total.htCents), std::to_string(total.sales), std::to_string(total.products),
                  amount(total.sales == 0 ? 0 : total.ttcCents / total.sales)});
  return rows;
}

// Debian's jQuery and DataTables, served from where their packages install them.
const std::map<std::string, std::pair<std::string, std::string>>& sharedScripts() {
  // Lookup is by exact URL path, so a request can reach just the files listed here and no path
  // from the request is ever used to open a file.
  static const std::map<std::string, std::pair<std::string, std::string>> files = {
      {"/javascript/jquery/jquery.min.js", {"/usr/share/javascript/jquery/jquery.min.js", "text/javascript"}},
      {"/javascript/jquery-datatables/jquery.dataTables.min.js",
       {"/usr/share/javascript/jquery-datatables/jquery.dataTables.min.js", "text/javascript"}},
      {"/javascript/jquery-datatables/css/jquery.dataTables.min.css",
       {"/usr/share/javascript/jquery-datatables/css/jquery.dataTables.min.css", "text/css"}},
  };
  return files;
}

// Needs jQuery and DataTables loaded before it. On a page without a table it returns before
// reading the configuration, which is then "null". Ten rows are shown per page, so a full year of
// 12 months and a Total line takes two pages; with deferred data, a row and its red mark exist in
// the page only once that row has been drawn.
const char* ANNUAL_SCRIPT = R"(<script>
$(function () {
  var table = $('#synthese_annuelle');
  if (!table.length) return;
  var config = JSON.parse(document.getElementById('annuelle_config').textContent);
  function draw() {
    var options = { pageLength: 10, ordering: false, processing: true };
    if (config.data) {
      options.data = config.data;
      options.deferRender = true;
      options.createdRow = function (row, data, index) {
        var red = config.red[index];
        if (red === 'class') row.cells[0].classList.add('text-danger');
        if (red === 'colour') row.cells[0].style.color = '#c62828';
      };
    }
    table.DataTable(options);
    $('#annuelle_chargement').remove();
  }
  if (config.loadingMs > 0) setTimeout(draw, config.loadingMs); else draw();
});
</script>)";

// With no posted query only the form is shown. After a post, the first case that applies wins:
// lock, alert, no table, then the table itself. The busy argument forces the lock for this one
// page without touching the options.
std::string annualPage(const SimOptions& options, const std::optional<AnnualQuery>& posted, bool busy) {
  AnnualQuery shown{options.annual.stores.empty() ? "" : options.annual.stores.front().first, currentYear()};
  if (posted) shown = *posted;
  // Changes only the store selected in the form. The table below still uses the posted query, so a
  // page can name one store and carry another's figures.
  if (posted && !options.annual.answerStore.empty()) shown.store = options.annual.answerStore;
  std::string content = "<link rel=\"stylesheet\" href=\"/javascript/jquery-datatables/css/jquery.dataTables.min.css\">"
                        "<p class=\"breadcrumb\">Synthèses &gt; Annuelle</p><h1>Synthèse annuelle</h1>" +
                        annualForm(options, shown);
  std::string result;
  std::string config = "null";
  if (posted) {
    const AnnualYear& setup = annualYear(options, *posted);
    // Tested before the alert and the table, so a locked answer carries no figures at all.
    if (busy || options.annual.lock == AnnualLock::InPage) {
      result = "<div class=\"alert alert-warning\">" + std::string(LOCK_SENTENCE) + "</div>";
    } else if (!options.annual.alert.empty()) {
      result = "<div class=\"alert alert-danger\" role=\"alert\">" + escape(options.annual.alert) + "</div>";
    } else if (setup.noTable) {
      result = "<p>Aucune vente sur la période.</p>";
    } else {
      const auto rows = annualRows(*posted, setup);
      const std::string margin = options.annual.renameColumn.empty() ? "Marge HT" : options.annual.renameColumn;
      std::string head = "<thead><tr><th>Mois</th><th>CA TTC</th><th>CA HT</th><th>PA HT</th><th>" + escape(margin) +
                         "</th><th>% Marge</th><th>Ventes</th><th>Produits</th><th>Panier moyen</th></tr></thead>";
      Json data = Json::array();
      Json red = Json::array();
      std::string body;
      for (std::size_t r = 0; r < rows.size(); ++r) {
        // Turns a row's position back into its month: with firstMonth 4, row 0 is April. The last
        // row is the Total line and gets 0, which is no month and so normally stays unmarked.
        const int month = r + 1 < rows.size() ? std::max(1, setup.firstMonth) + static_cast<int>(r) : 0;
        // A month present in both lists is marked by class, because that list is tested first.
        const char* colour = listHas(setup.redByClass, month) ? "class" : listHas(setup.redByColour, month) ? "colour" : "";
        // One entry per row, blank ones included, because the script finds the mark by row index.
        // Skipping uncoloured rows would shift the later marks.
        red.push_back(colour);
        data.push_back(rows[r]);
        body += "<tr>";
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
          std::string attributes;
          if (c == 0 && std::string_view(colour) == "class") attributes = " class=\"text-danger\"";
          if (c == 0 && std::string_view(colour) == "colour") attributes = " style=\"color:#c62828\"";
          body += "<td" + attributes + ">" + escape(rows[r][c]) + "</td>";
        }
        body += "</tr>";
      }
      // In deferred mode the rows travel only in the JSON configuration, so the HTML as received
      // holds an empty table body until the script has run.
      if (options.annual.deferRender) body.clear();
      result = "<table class=\"table display\" id=\"synthese_annuelle\">" + head + "<tbody>" + body + "</tbody></table>";
      Json cfg = Json::object();
      cfg["loadingMs"] = options.annual.loadingMs;
      // A null value tells the script to let DataTables read the rows already present in the
      // table.
      cfg["data"] = options.annual.deferRender ? data : Json(nullptr);
      cfg["red"] = red;
      config = jsonText(cfg);
      // The script removes this notice after the delay. Without deferral the rows are already in
      // the HTML while it is displayed, so their presence does not prove that loading is over.
      if (options.annual.loadingMs > 0) {
        result = "<div class=\"dataTables_processing\" id=\"annuelle_chargement\">Traitement en cours…</div>" + result;
      }
    }
  }
  // Here the lock sentence is in the page source but not in its visible text, and the table is
  // delivered as usual. A search through the raw HTML would find a lock that is not in force.
  if (options.annual.lock == AnnualLock::ScriptOnly) {
    content += "<script>window.hiboutikMessages = { busy: \"" + std::string(LOCK_SENTENCE) + "\" };</script>";
  }
  // "<" escaped so that no text of the data can close the script element.
  std::string safeConfig;
  for (char c : config) safeConfig += c == '<' ? std::string("\\u003c") : std::string(1, c);
  // The order matters: the table and its configuration first, then jQuery, then DataTables, which
  // needs jQuery, then the script that uses them all.
  content += "<div id=\"resultat_annuel\">" + result + "</div>"
             "<script type=\"application/json\" id=\"annuelle_config\">" + safeConfig + "</script>"
             "<script src=\"/javascript/jquery/jquery.min.js\"></script>"
             "<script src=\"/javascript/jquery-datatables/jquery.dataTables.min.js\"></script>" +
             std::string(ANNUAL_SCRIPT);
  return layout("Synthèses > Annuelle", menu(options), content);
}

// The names must match those accepted by applyAnnual, so that options read from the control path
// can be posted back.
const char* annualLockName(AnnualLock l) {
  return l == AnnualLock::None ? "none" : l == AnnualLock::InPage ? "inPage" : "scriptOnly";
}

std::vector<int> intList(const Json& value) { return value.get<std::vector<int>>(); }

// Writes the same members that applyAnnual reads; a member added on one side needs its
// counterpart, since unknown names are refused there.
Json annualJson(const AnnualOptions& a) {
  Json stores = Json::array();
  for (const auto& [value, text] : a.stores) stores.push_back(Json{{"value", value}, {"text", text}});
  Json years = Json::object();
  for (const auto& [key, y] : a.years) {
    years[key] = Json{{"firstMonth", y.firstMonth}, {"lastMonth", y.lastMonth}, {"redByClass", y.redByClass},
                      {"redByColour", y.redByColour}, {"noTable", y.noTable}};
  }
  return Json{{"stores", stores}, {"years", years}, {"alert", a.alert}, {"lock", annualLockName(a.lock)},
              {"loadingMs", a.loadingMs}, {"answerStore", a.answerStore}, {"renameColumn", a.renameColumn},
              {"deferRender", a.deferRender}, {"validerInert", a.validerInert}, {"busyNext", a.busyNext}};
}

// Modifies its argument as it goes and may throw halfway through. That is harmless only because
// applyOptions passes the annual part of a copy, so keep calling it that way.
void applyAnnual(AnnualOptions& a, const Json& change) {
  if (!change.is_object()) throw std::invalid_argument("annual : objet JSON attendu");
  for (const auto& [key, value] : change.items()) {
    if (key == "stores") {
      // A given list replaces the stores as a whole; it is not merged with the old one. The years
      // below behave the same way, so leaving one out returns it to the defaults.
      a.stores.clear();
      for (const auto& s : value) a.stores.emplace_back(s.at("value").get<std::string>(), s.at("text").get<std::string>());
    } else if (key == "years") {
      a.years.clear();
      for (const auto& [k, y] : value.items()) {
        AnnualYear year;
        // Members left out of a year fall back to the full range of 1 to 12, no red months and a
        // table present.
        year.firstMonth = y.value("firstMonth", 1);
        year.lastMonth = y.value("lastMonth", 12);
        if (y.contains("redByClass")) year.redByClass = intList(y["redByClass"]);
        if (y.contains("redByColour")) year.redByColour = intList(y["redByColour"]);
        year.noTable = y.value("noTable", false);
        a.years[k] = year;
      }
    } else if (key == "alert") a.alert = value.get<std::string>();
    else if (key == "lock") {
      const auto name = value.get<std::string>();
      if (name == "none") a.lock = AnnualLock::None;
      else if (name == "inPage") a.lock = AnnualLock::InPage;
      else if (name == "scriptOnly") a.lock = AnnualLock::ScriptOnly;
      else throw std::invalid_argument("annual.lock : none, inPage ou scriptOnly");
    } else if (key == "loadingMs") a.loadingMs = value.get<int>();
    else if (key == "answerStore") a.answerStore = value.get<std::string>();
    else if (key == "renameColumn") a.renameColumn = value.get<std::string>();
    else if (key == "deferRender") a.deferRender = value.get<bool>();
    else if (key == "validerInert") a.validerInert = value.get<bool>();
    else if (key == "busyNext") a.busyNext = value.get<int>();
    else throw std::invalid_argument("option annuelle inconnue : " + key);
  }
}

const char* deliveryName(ReportDelivery d) {
  return d == ReportDelivery::Navigation ? "navigation" : d == ReportDelivery::FetchHtml ? "fetchHtml" : "fetchRows";
}
const char* lockName(SimLock l) {
  return l == SimLock::None ? "none" : l == SimLock::InAnswer ? "inAnswer" : l == SimLock::PageOnly ? "pageOnly" : "escapedInAnswer";
}

// Lists the settings that can be changed over HTTP. The login redirect, the notification delay and
// the replay drifts are not among them, and applyOptions rejects them as unknown; they can be set
// through options() or the constructor.
Json optionsJson(const SimOptions& o) {
  Json stores = Json::array();
  for (const auto& [value, text] : o.stores) stores.push_back(Json{{"value", value}, {"text", text}});
  return Json{{"requireLogin", o.requireLogin}, {"menuForm", o.menuForm}, {"stockHome", o.stockHome},     {"stockPostWorks", o.stockPostWorks},
              {"flatpickr", o.flatpickr},       {"methodSelect", o.methodSelect}, {"stores", stores},
              {"delivery", deliveryName(o.delivery)}, {"computeMs", o.computeMs}, {"storeComputeMs", o.storeComputeMs},
              {"lock", lockName(o.lock)},       {"sameFigures", o.sameFigures}, {"reportProducts", o.reportProducts}, {"busyNext", o.busyNext}, {"jsonBody", o.jsonBody},
              {"expireAfterReports", o.expireAfterReports}, {"statusNext", o.statusNext}, {"errorStatus", o.errorStatus},
              {"annual", annualJson(o.annual)}};
}

// Applies the members present; anything malformed throws before a change is made.
void applyOptions(SimOptions& o, const Json& change) {
  if (!change.is_object()) throw std::invalid_argument("objet JSON attendu");
  // Changes are collected in a copy because a bad member may come after good ones: with a valid
  // "computeMs" and an unknown name in the same object, neither takes effect.
  SimOptions next = o;
  for (const auto& [key, value] : change.items()) {
    if (key == "requireLogin") next.requireLogin = value.get<bool>();
    else if (key == "menuForm") next.menuForm = value.get<bool>();
    else if (key == "stockHome") next.stockHome = value.get<bool>();
    else if (key == "stockPostWorks") next.stockPostWorks = value.get<bool>();
    else if (key == "flatpickr") next.flatpickr = value.get<bool>();
    else if (key == "methodSelect") next.methodSelect = value.get<bool>();
    else if (key == "computeMs") next.computeMs = value.get<int>();
    else if (key == "storeComputeMs") next.storeComputeMs = value.get<std::map<std::string, int>>();
    else if (key == "sameFigures") next.sameFigures = value.get<bool>();
    else if (key == "reportProducts") {
      // The range is checked here for HTTP callers. Code that writes through options() passes by
      // this check, which is why reportLines applies the upper limit again.
      next.reportProducts = value.get<int>();
      if (next.reportProducts < 0 || next.reportProducts > MAX_REPORT_PRODUCTS)
        throw std::invalid_argument("reportProducts : de 0 à 20000");
    }
    else if (key == "jsonBody") next.jsonBody = value.get<bool>();
    else if (key == "busyNext") next.busyNext = value.get<int>();
    else if (key == "expireAfterReports") next.expireAfterReports = value.get<int>();
    else if (key == "statusNext") next.statusNext = value.get<int>();
    else if (key == "errorStatus") next.errorStatus = value.get<int>();
    else if (key == "annual") applyAnnual(next.annual, value);
    else if (key == "delivery") {
      const auto name = value.get<std::string>();
      if (name == "navigation") next.delivery = ReportDelivery::Navigation;
      else if (name == "fetchHtml") next.delivery = ReportDelivery::FetchHtml;
      else if (name == "fetchRows") next.delivery = ReportDelivery::FetchRows;
      else throw std::invalid_argument("delivery : navigation, fetchHtml ou fetchRows");
    } else if (key == "lock") {
      const auto name = value.get<std::string>();
      if (name == "none") next.lock = SimLock::None;
      else if (name == "inAnswer") next.lock = SimLock::InAnswer;
      else if (name == "pageOnly") next.lock = SimLock::PageOnly;
      else if (name == "escapedInAnswer") next.lock = SimLock::EscapedInAnswer;
      else throw std::invalid_argument("lock : none, inAnswer, pageOnly ou escapedInAnswer");
    }
    else if (key == "stores") {
      next.stores.clear();
      for (const auto& s : value) next.stores.emplace_back(s.at("value").get<std::string>(), s.at("text").get<std::string>());
    } else {
      throw std::invalid_argument("option inconnue : " + key);
    }
  }
  // The single point where the new settings take effect, reached only when no member has thrown.
  o = std::move(next);
}

Json countersJson(const SimCounters& c) {
  return Json{{"pageLoads", c.pageLoads}, {"sectionPosts", c.sectionPosts}, {"logins", c.logins}, {"reportPosts", c.reportPosts}, {"replays", c.replays}, {"busyAnswers", c.busyAnswers}, {"annualPosts", c.annualPosts}};
}

// Yields 32 hexadecimal digits, 4 bits each, so 128 bits in all. They need no quoting in a cookie
// value.
std::string randomToken() {
  static constexpr char HEX[] = "0123456789abcdef";
  std::random_device random;
  std::string token;
  for (int i = 0; i < 32; ++i) token += HEX[random() % 16];
  return token;
}

}  // namespace

// The values are text because that is how a form submits them. "0" is hashed like any other store,
// so the figures for "Tous" are not the sum of the others. Its first place also makes it the
// default selection.
std::vector<std::pair<std::string, std::string>> SimOptions::defaultStores() {
  return {{"0", "Tous"},
          {"98", "En transit"},
          {"1", "Lissombre"},
          {"2", "Ostrel 1"},
          {"3", "Ostrel 2"},
          {"4", "Tavrole Stock"},
          {"5", "Brumefort"},
          {"6", "Vendelune"},
          {"7", "Korvelin"},
          {"9", "Boutique en ligne - site marchand"}};
}

// These values are separate from the stock page's: "Ostrel 1" is 2 there and 12 here. Two entries
// carry the same words in reverse order, so only the value tells them apart reliably.
std::vector<std::pair<std::string, std::string>> AnnualOptions::defaultStores() {
  return {{"0", "Tous"},
          {"12", "QRN | Ostrel 1"},
          {"13", "QRN | Ostrel 2"},
          {"21", "QZL | Brumefort"},
          {"22", "QZL | Vendelune"},
          {"23", "Vendelune | QZL"},
          {"31", "Licence Tavrole"}};
}

// Marks September 2025 of store 12 in red by class. Other pairs of store and year have no entry
// and use the plain setup from annualYear.
std::map<std::string, AnnualYear> AnnualOptions::defaultYears() {
  AnnualYear withRed;
  withRed.redByClass = {9};
  return {{"12|2025", withRed}};
}

// The same store, year and month give the same figures on each call, so tests can compute what a
// page should show. Months after the current one in UTC are all zero; the current month already
// has its full figures.
AnnualFigures annualFigures(const std::string& store, int year, int month) {
  AnnualFigures f;
  if (year > currentYear() || (year == currentYear() && month > currentMonth())) return f;
  std::uint64_t seed = 14695981039346656037ull;
  for (unsigned char c : store + "|" + std::to_string(year) + "|" + std::to_string(month)) seed = (seed ^ c) * 1099511628211ull;
  seed = seed * 6364136223846793005ull + 1442695040888963407ull;
  // Net turnover runs from 150,000 to 2,649,999 cents, so it is never zero for a month that has
  // begun.
  f.htCents = 150000 + static_cast<long long>((seed >> 20) % 2500000);
  // Cost is 40 to 64 percent of net turnover, which keeps the margin positive. With 200,000 cents
  // and 50 percent, cost and margin are 100,000 each, and turnover with tax is 200,000 * 6 / 5 =
  // 240,000.
  f.costCents = f.htCents * (40 + static_cast<long long>((seed >> 8) % 25)) / 100;
  f.marginCents = f.htCents - f.costCents;
  f.ttcCents = f.htCents * 6 / 5;
  // Sales run from 40 to 439, and products add 0 to 299 to that, so there are never fewer products
  // than sales.
  f.sales = 40 + static_cast<long long>((seed >> 44) % 400);
  f.products = f.sales + static_cast<long long>((seed >> 50) % 300);
  return f;
}

// Sums the same generated lines as the report, drift included, so the result equals the printed
// grand total when the query is the same in each member, driftCents too.
long long valuationCents(const SimOptions& options, const StockQuery& query) {
  long long total = 0;
  for (const auto& line : reportLines(options, query)) total += line.quantity * line.unitCents;
  return total;
}

// Builds the fragment used by the full page and by the HTML fetch answer. Body and footer each
// regenerate the lines from the same options and query, and agree because the generation is
// deterministic.
std::string valuationReport(const SimOptions& options, const StockQuery& query) {
  std::string rows;
  for (const auto& row : reportRows(options, query)) {
    rows += "<tr>";
    for (const auto& text : row) rows += "<td>" + escape(text.get<std::string>()) + "</td>";
    rows += "</tr>";
  }
  return "<table class=\"table\" id=\"valorisation\"><thead><tr><th>Produit</th><th>Quantité</th><th>P.U.</th><th>Total</th></tr></thead>"
         "<tbody>" + rows + "</tbody><tfoot><tr><td colspan=\"3\">Total général</td><td>" + euros(valuationCents(options, query)) +
         "</td></tr></tfoot></table>";
}

// Held by shared_ptr so that a request waiting on a timer can outlive the simulator object. No
// lock protects it, so tests should touch it from the thread that runs the event loop.
struct HiboutikSim::State {
  SimOptions options;
  // The settings given to the constructor, kept unchanged as the target of a reset.
  SimOptions initialOptions;
  SimCounters counters;
  std::set<std::string> sessions;
  // The token handed out by sessionCookie(), empty until first asked for. It is also a member of
  // sessions while valid, so whoever clears the set clears this too.
  std::string testSession;

  // With requireLogin off any request passes, cookie or not. Otherwise the cookie must hold a
  // token that is still in the set, so clearing the set logs everybody out at once.
  bool loggedIn(const http::Request& request) const {
    if (!options.requireLogin) return true;
    const auto value = cookie(request, COOKIE_NAME);
    return value && sessions.count(*value) > 0;
  }

  std::string newSession() {
    auto token = randomToken();
    sessions.insert(token);
    return token;
  }

  // Control paths are tested first, so they need no session and leave the counters alone. The page
  // routes come next, and whatever matches nothing gets a 404 page.
  asio::awaitable<http::Reply> handle(http::Request& request) {
    const auto target = parseTarget(request.target);
    // Refers into target, which stays in this coroutine's frame until the awaited handler has
    // finished; that is what lets control() take the path by reference.
    const auto& path = target.path;
    if (startsWith(path, "/__sim/")) co_return co_await control(request, path);
    if (path == "/" && request.method == "GET") {
      // Counted before the login test, so a visit that ends on the login page is a page load as
      // well.
      ++counters.pageLoads;
      if (!loggedIn(request)) co_return html(loginPage(""));
      co_return html(options.stockHome ? stockPage(options, std::nullopt) : ventesPage(options));
    }
    if (path == "/" && request.method == "POST") co_return co_await post(request);
    if (path == ANNUAL_PATH && request.method == "GET") {
      ++counters.pageLoads;
      if (!loggedIn(request)) co_return html(loginPage(""));
      co_return html(annualPage(options, std::nullopt, false));
    }
    if (path == ANNUAL_PATH && request.method == "POST") co_return co_await postAnnual(request);
    if (request.method == "GET") {
      const auto& scripts = sharedScripts();
      if (const auto found = scripts.find(path); found != scripts.end()) co_return shared(found->second);
    }
    if (path == "/login" && request.method == "POST") co_return co_await login(request);
    if (path == "/ajax/notifications" && request.method == "POST") {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(options.notificationsMs));
      // The as_tuple form returns a timer error as a value where it would otherwise be thrown, so
      // a cancelled wait simply goes on to the answer.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return json(Json::object());
    }
    co_return html(layout("Page introuvable", "", "<h1>Page introuvable</h1>"), 404);
  }

  // Brings both body formats to one list of names and texts, so handlers need not know which was
  // sent. An unreadable body or malformed JSON gives an empty list, which post() then treats as no
  // recognised section.
  asio::awaitable<Fields> readForm(http::Request& request) {
    const auto body = co_await request.readBody(FORM_LIMIT);
    if (!body) co_return Fields{};
    const auto type = request.header("Content-Type");
    // A prefix test, so "application/json; charset=utf-8" counts as JSON. A missing content type
    // is read as form encoding.
    if (!type || type->rfind("application/json", 0) != 0) co_return formEntries(*body);
    // A JSON object of scalars, as the page's script sends it in the JSON flavour.
    Fields fields;
    // With exceptions switched off, malformed text gives a discarded value, which fails the object
    // test below.
    const Json object = Json::parse(*body, nullptr, false);
    if (!object.is_object()) co_return fields;
    for (const auto& [key, value] : object.items()) {
      if (value.is_string()) fields.emplace_back(key, value.get<std::string>());
      else if (value.is_primitive() && !value.is_null()) fields.emplace_back(key, value.dump());
    }
    co_return fields;
  }

  // The order of steps is part of the behaviour: count, check the session, work out drift, wait,
  // expire sessions, fail on demand, then lock. Moving a step changes which countdowns a request
  // uses up.
  asio::awaitable<http::Reply> post(http::Request& request) {
    const auto form = co_await readForm(request);
    const bool stockTab = field(form, SECTION_FIELD) == std::string(STOCK_SECTION);
    const auto store = field(form, STORE_FIELD);
    const auto date = field(form, DATE_FIELD);
    // Presence is what counts: an empty store or date still makes a report, while leaving either
    // out makes a section post.
    const bool report = stockTab && store && date;
    // Done before the session test, so posts turned away for lack of a login are included in both
    // counters.
    if (stockTab) ++(report ? counters.reportPosts : counters.sectionPosts);
    if (!loggedIn(request) && options.loginRedirect) co_return http::Reply{303, {{"Location", "/"}, {"Cache-Control", "no-store"}}, {}};
    if (!loggedIn(request)) co_return html(loginPage(""));
    if (report) {
      StockQuery query{*store, *date, field(form, METHOD_FIELD).value_or(""), field(form, HIDE_FIELD).value_or("")};
      // Browsers send "navigate" for a form submission, and the page's own script adds
      // X-Hiboutik-Page. A report post with neither is taken as a replay made outside the page and
      // may receive drifted figures.
      if (request.header("Sec-Fetch-Mode") != std::string("navigate") && !request.header("X-Hiboutik-Page")) {
        ++counters.replays;
        const auto perDate = options.dateReplayDriftCents.find(query.date);
        // An entry for the date wins over the general drift even when it is 0, so single dates can
        // be exempted.
        query.driftCents = perDate != options.dateReplayDriftCents.end() ? perDate->second : options.replayDriftCents;
      }
      const auto perStore = options.storeComputeMs.find(query.store);
      const int computeMs = perStore != options.storeComputeMs.end() ? perStore->second : options.computeMs;
      if (computeMs > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(computeMs));
        // Only this request is suspended; others keep being served, and may change the options
        // meanwhile. The switches below are therefore read as they stand after the wait.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      // Set to 2, the second report that gets this far ends the sessions, yet it still receives
      // its own answer; the next request meets the login page. At 0 the countdown is off.
      if (options.expireAfterReports > 0 && --options.expireAfterReports == 0) {
        sessions.clear();
        testSession.clear();
      }
      // Comes before the lock, so a report answered with an error status does not use up one of
      // the busy answers.
      if (options.statusNext > 0) {
        --options.statusNext;
        co_return html(layout("Erreur", "", "<h1>Erreur " + std::to_string(options.errorStatus) + "</h1>"), options.errorStatus);
      }
      // Works on a copy so that a one-time lock applies to this answer alone and leaves the
      // configured lock untouched.
      SimOptions answer = options;
      if (options.busyNext > 0) {
        --options.busyNext;
        answer.lock = SimLock::InAnswer;
      }
      // Counts locked answers from either source, the countdown or a lasting lock.
      if (answer.lock != SimLock::None) ++counters.busyAnswers;
      if (request.header("X-Requested-With") && answer.lock == SimLock::EscapedInAnswer) {
        co_return http::Reply{200, {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}},
                              R"({"status":"error","message":"Un inventaire est d\u00e9j\u00e0 en cours"})"};
      }
      // This header decides the form of the answer, whatever the delivery option says: with it the
      // client gets JSON, without it a whole page.
      if (request.header("X-Requested-With")) co_return json(fetchAnswer(answer, query));
      co_return html(stockPage(answer, query));
    }
    if (stockTab && options.stockPostWorks) co_return html(stockPage(options, std::nullopt));
    co_return html(ventesPage(options));
  }

  asio::awaitable<http::Reply> postAnnual(http::Request& request) {
    const auto form = co_await readForm(request);
    ++counters.annualPosts;
    if (!loggedIn(request)) co_return html(loginPage(""));
    AnnualQuery query;
    query.store = field(form, "point_de_vente").value_or("");
    const std::string year = field(form, "annee").value_or("");
    // Only one to four digits reach stoi, which would throw on an empty text and on one that
    // starts with no digit. "2025" is accepted, while "" and "20a5" give year 0.
    query.year = !year.empty() && year.size() <= 4 && std::all_of(year.begin(), year.end(), [](char c) { return c >= '0' && c <= '9'; })
                     ? std::stoi(year)
                     : 0;
    query.startMonth = field(form, "mois_debut").value_or("1");
    query.type = field(form, "type").value_or("total");
    bool busy = false;
    // Used up only by posts from a logged-in client, because the login page has already been
    // returned to the others.
    if (options.annual.busyNext > 0) {
      --options.annual.busyNext;
      busy = true;
    }
    co_return html(annualPage(options, query, busy));
  }

  // Reads the file afresh for each request. A missing one gives a 404 that names the path and the
  // packages to install, so a failing annual page can be explained from its script requests.
  static http::Reply shared(const std::pair<std::string, std::string>& file) {
    std::ifstream in(file.first, std::ios::binary);
    if (!in) {
      return http::Reply{404, {{"Content-Type", "text/plain; charset=utf-8"}},
                         "Absent : " + file.first + " (paquets libjs-jquery et libjs-jquery-datatables, scripts/bootstrap)"};
    }
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Unlike the pages, these files may be cached for an hour; they are not counted, so skipped
    // requests do not disturb the counters.
    return http::Reply{200, {{"Content-Type", file.second + "; charset=utf-8"}, {"Cache-Control", "max-age=3600"}}, std::move(body)};
  }

  // Expects the escaped lock to have been answered already by post(). The remaining cases are
  // tested with locks first, so a busy answer carries no figures.
  static Json fetchAnswer(const SimOptions& options, const StockQuery& query) {
    Json answer = Json::object();
    if (options.lock == SimLock::InAnswer) {
      answer["status"] = "error";
      answer["error"] = LOCK_SENTENCE;
    } else if (options.lock == SimLock::PageOnly) {
      answer["status"] = "error";
      // Sends a code without any sentence; the page script turns it into the visible message, so
      // only a client that runs the page sees the text.
      answer["error_code"] = "inventory_busy";
    } else if (options.delivery == ReportDelivery::FetchRows) {
      answer["status"] = "ok";
      answer["rows"] = reportRows(options, query);
      answer["total"] = euros(valuationCents(options, query));
    } else {
      answer["status"] = "ok";
      answer["data"] = Json{{"html", valuationReport(options, query)}};
    }
    return answer;
  }

  asio::awaitable<http::Reply> login(http::Request& request) {
    const auto form = co_await readForm(request);
    // Missing and empty fields are treated alike. Any other pair is accepted, so tests need no
    // fixed account.
    if (field(form, "username").value_or("").empty() || field(form, "password").value_or("").empty()) {
      co_return html(loginPage("Identifiant ou mot de passe incorrect."));
    }
    ++counters.logins;
    // Status 303 makes the browser follow with a GET of "/", which adds one page load after each
    // login.
    http::Reply reply{303, {{"Location", "/"}, {"Cache-Control", "no-store"}}, {}};
    // The new token joins those already issued, so a second login does not end the first session.
    reply.headers.push_back({"Set-Cookie", std::string(COOKIE_NAME) + "=" + newSession() + "; Path=/; HttpOnly"});
    co_return reply;
  }

  // Path and method must both match; a known path with the wrong method falls through to the 404.
  asio::awaitable<http::Reply> control(http::Request& request, const std::string& path) {
    const bool get = request.method == "GET";
    const bool postMethod = request.method == "POST";
    if (path == "/__sim/counters" && get) co_return json(countersJson(counters));
    if (path == "/__sim/options" && get) co_return json(optionsJson(options));
    if (path == "/__sim/options" && postMethod) {
      const auto body = co_await request.readBody(FORM_LIMIT);
      // Catches parsing errors, wrong value types and the messages thrown by applyOptions alike,
      // and reports them with status 400. A missing body is parsed as empty text, which also
      // fails.
      try {
        applyOptions(options, Json::parse(body.value_or("")));
      } catch (const std::exception& e) {
        co_return json(Json{{"error", std::string("Options refusées : ") + e.what()}}, 400);
      }
      // Returns the full settings after the change, so the caller can check what is now in force.
      co_return json(optionsJson(options));
    }
    // Restores the constructor's settings, undoing changes made through options() as well, and
    // zeroes the counters. Sessions are kept; ending them takes the expire command.
    if (path == "/__sim/reset" && postMethod) {
      counters = {};
      options = initialOptions;
      co_return json(countersJson(counters));
    }
    if (path == "/__sim/expire" && postMethod) {
      sessions.clear();
      testSession.clear();
      co_return json(Json::object());
    }
    co_return json(Json{{"error", "Commande inconnue."}}, 404);
  }
};

HiboutikSim::HiboutikSim(asio::io_context& io, SimOptions options) : state_(std::make_shared<State>()) {
  // Copied first and moved second; the other way round, the live settings would be taken from an
  // emptied object.
  state_->options = options;
  state_->initialOptions = std::move(options);
  // The handler holds the state, not the simulator: a request still in flight after the
  // simulator is gone finds it alive.
  server_ = std::make_unique<http::Server>(io, [state = state_](http::Request& r) { return state->handle(r); });
}

HiboutikSim::~HiboutikSim() { server_->close(nullptr); }

// The address is stored only once the server has accepted it, since baseUrl() uses it. Before this
// call baseUrl() has an empty host.
void HiboutikSim::listen(std::uint16_t port, const std::string& address) {
  server_->listen(address, port);
  server_->start();
  address_ = address;
}

std::uint16_t HiboutikSim::port() const { return server_->port(); }

// Asks the server for the port instead of remembering the requested one. The result ends with a
// slash, so append paths without a leading one.
std::string HiboutikSim::baseUrl() const { return "http://" + address_ + ":" + std::to_string(port()) + "/"; }

// Hands out the live settings without the checks that applyOptions makes. Changes also reach
// requests that are still waiting on their timer.
SimOptions& HiboutikSim::options() { return state_->options; }

const SimCounters& HiboutikSim::counters() const { return state_->counters; }

// Leaves the options alone, unlike the reset command on the control path.
void HiboutikSim::resetCounters() { state_->counters = {}; }

// Gives a test a valid "name=value" cookie without going through the login form, so the login
// counter does not move. The same token is returned until sessions expire, after which the next
// call creates a new one.
std::string HiboutikSim::sessionCookie() const {
  auto& s = *state_;
  if (s.testSession.empty() || s.sessions.count(s.testSession) == 0) s.testSession = s.newSession();
  return std::string(COOKIE_NAME) + "=" + s.testSession;
}

void HiboutikSim::expireSessions() {
  state_->sessions.clear();
  state_->testSession.clear();
}

}  // namespace tolvenar::sim
