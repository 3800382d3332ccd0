/*
 * Opens up to four browser tabs on one Stock form, checks a tab before it is used and closes the
 * tabs at the end. openWorkers takes the main page as worker 1, then opens the others one after
 * the other and compares their form controls with those of the analysed form. prepareWorker is the
 * step before each use: it lets keepTabLight choose the tab, then has prepareTab verify it. The
 * session object holds the list of extra tabs, and a worker's number follows from its place there,
 * so openWorkers requires that list to be empty. Errors in the page or form surface as UserError.
 */
#include "hiboutik/workers.hpp"

#include <algorithm>

#include "browser/cdp.hpp"
#include "hiboutik/browser-loss.hpp"
#include "hiboutik/hiboutik.hpp"
#include "hiboutik/stock-navigation.hpp"
#include "hiboutik/tab-upkeep.hpp"
#include "util/errors.hpp"
#include "util/log.hpp"

namespace tolvenar {

namespace asio = boost::asio;

namespace {

// The pointer to member selects which control of the form is read, so one function serves both the
// store and the method. A missing form or a missing control gives an empty name.
std::string controlName(const std::optional<StockForm>& form, std::optional<FormControl> StockForm::*control) {
  if (!form || !((*form).*control)) return {};
  return ((*form).*control)->name;
}

std::string controlName(const StockForm& form, std::optional<FormControl> StockForm::*control) {
  return form.*control ? (form.*control)->name : std::string();
}

}  // namespace

asio::awaitable<std::vector<Worker>> openWorkers(Hiboutik& hiboutik, int count,
                                                 std::function<void(const std::string&)> onProgress) {
  // 1 to 4 workers, asked for once until they are closed.
  hiboutik.requireSession();
  if (count < 1 || count > 4) throw UserError("Nombre de workers invalide (1 à 4).");
  // prepareTab later derives a worker's number from its position in this list, so numbering has to
  // start from an empty one.
  if (!hiboutik.workerTabs().empty()) throw UserError("Des sessions workers existent déjà.");
  const int total = count;

  std::vector<Worker> workers;
  // A coroutine cannot co_await inside a catch handler, so the exception is kept here and the
  // cleanup runs after the try block.
  std::exception_ptr failure;
  try {
    // Worker 1 is the analysed tab, not reloaded when it already shows the form.
    StockViewOptions options;
    options.origin = hiboutik.origin();
    options.stockUrl = hiboutik.stockUrl();
    options.workerId = 1;
    options.onProgress = onProgress;
    auto primary = hiboutik.page();
    co_await ensureStockView(*primary, options);
    const std::string ready = "Worker 1 prêt : onglet Stock d’origine conservé.";
    if (onProgress) onProgress(ready);
    workers.push_back(Worker{1, primary});

    // Workers 2 and up: new tabs brought onto the same Stock form.
    const std::optional<StockForm> analysed = hiboutik.stockForm();
    const std::string storeName = controlName(analysed, &StockForm::stock);
    const std::string methodName = controlName(analysed, &StockForm::method);
    // Kept apart from the name: an empty methodName alone could not tell a form without a method
    // control from a control that has no name.
    const bool methodAnalysed = analysed && analysed->method;
    for (int i = 2; i <= total; ++i) {
      const std::string worker = "Worker " + std::to_string(i);
      const std::string creating = worker + " : création d'un onglet indépendant…";
      if (onProgress) onProgress(creating);
      auto browser = hiboutik.browser();
      auto tab = co_await browser->newTab();
      // Registered before the form is loaded, so that a failure in ensureStockView or in the
      // checks below still lets closeWorkers find this tab.
      hiboutik.addWorkerTab(tab);
      options.workerId = i;
      const StockView view = co_await ensureStockView(*tab, options);
      const std::string tabStore = controlName(view.form, &StockForm::stock);
      const std::string tabMethod = controlName(view.form, &StockForm::method);
      const std::string otherStore = worker + " : sélecteur magasin différent de la session principale.";
      const std::string otherMethod = worker + " : sélecteur de méthode différent.";
      // With no store name known from the analysed form there is nothing to compare, and the check
      // is skipped.
      if (!storeName.empty() && tabStore != storeName) throw UserError(otherStore);
      if (methodAnalysed && tabMethod != methodName) throw UserError(otherMethod);
      const std::string prepared = worker + " prêt : Synthèses > Stock vérifié (" + view.strategy + ").";
      if (onProgress) onProgress(prepared);
      workers.push_back(Worker{i, tab});
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Any failure closes every worker tab again.
  if (failure) {
    co_await closeWorkers(hiboutik);
    std::rethrow_exception(failure);
  }
  co_return workers;
}

namespace {

asio::awaitable<void> prepareTab(Hiboutik& hiboutik, std::shared_ptr<cdp::Tab> tab) {
  // A live session and an open tab; its worker number for the messages.
  hiboutik.requireSession();
  if (!tab || tab->closed()) throw UserError("Onglet worker Hiboutik fermé.");
  int id = 1;
  const auto& tabs = hiboutik.workerTabs();
  // The main page is not looked up in the list and keeps number 1. The others count from 2: the
  // tab at index 0 is worker 2, the one at index 2 is worker 4.
  if (tab != hiboutik.page()) {
    const auto at = std::find(tabs.begin(), tabs.end(), tab);
    id = static_cast<int>(at - tabs.begin()) + 2;
  }
  // Back on the Stock form if needed, quick and silent.
  StockViewOptions options;
  options.origin = hiboutik.origin();
  options.stockUrl = hiboutik.stockUrl();
  options.workerId = id;
  options.quick = true;
  const StockView view = co_await ensureStockView(*tab, options);
  // The same form as the analysed one.
  const std::string storeName = controlName(hiboutik.stockForm(), &StockForm::stock);
  const std::string tabStore = controlName(view.form, &StockForm::stock);
  const std::string otherForm = "Worker " + std::to_string(id) + " : formulaire Hiboutik différent de celui analysé.";
  if (!storeName.empty() && tabStore != storeName) throw UserError(otherForm);
}

}  // namespace

// Chrome's failures when Chrome or the tab is gone become the loss the runner stops on.
asio::awaitable<std::shared_ptr<cdp::Tab>> prepareWorker(Hiboutik& hiboutik, std::shared_ptr<cdp::Tab> tab, int workerId) {
  try {
    hiboutik.requireSession();
    if (!tab || tab->closed()) throw UserError("Onglet worker Hiboutik fermé.");
    // Runs before the form check because it may hand back another tab; the check must apply to the
    // tab the caller will really use.
    tab = co_await keepTabLight(hiboutik, std::move(tab), workerId, tabBounds());
    co_await prepareTab(hiboutik, tab);
  } catch (const cdp::CdpError& e) {
    // Other CDP errors go on unchanged, and a UserError is not caught here at all.
    if (!isLostBrowser(e)) throw;
    throw BrowserLostError(lossText(hiboutik, e));
  }
  co_return tab;
}

asio::awaitable<void> closeWorkers(Hiboutik& hiboutik) {
  auto tabs = hiboutik.takeWorkerTabs();
  for (const auto& tab : tabs) {
    if (!tab || tab == hiboutik.page()) continue;
    // One try per tab, so a tab that fails to close does not keep the following ones open.
    try {
      co_await tab->close();
    } catch (...) {
      // Already closed, or the browser is gone.
      logging::debug(logging::Area::Hiboutik, "Onglet worker non fermé : " + logging::describe(std::current_exception()));
    }
  }
}

}  // namespace tolvenar
