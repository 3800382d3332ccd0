// Runs the simulated Hiboutik back office by itself, for trying the engine by hand.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "hiboutik-sim.hpp"

namespace {

// Goes to stderr, which leaves stdout to the startup message, and main pairs each call with exit
// status 2.
void usage() {
  std::cerr << "Usage : hiboutik-sim [--port N] [--address A] [--logged-in] [--flatpickr] [--no-menu-form] [--stock-home]\n"
               "         [--report-products N]\n"
               "  --logged-in     pas de page de connexion : chaque visite est déjà connectée\n"
               "  --stock-home    l’accueil affiche directement Synthèses > Stock\n"
               "  --flatpickr     sélecteur de date façon flatpickr sur la date de l'inventaire\n"
               "  --no-menu-form  le menu ne porte pas le formulaire Synthèses > Stock\n"
               "  --report-products N  chaque rapport Stock liste de 3/4 de N à N produits (N ≤ 20000)\n";
}

}  // namespace

// Arguments are read left to right, so a repeated option keeps its last value. The exit status
// tells the cases apart: 2 for a bad argument, 1 when listening fails, 0 after a stop signal.
int main(int argc, char** argv) {
  unsigned long port = 3785;
  std::string address = "127.0.0.1";
  tolvenar::sim::SimOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The test on i + 1 makes a value option given last, such as a trailing --port, fall through
    // to the final else and end with the usage text.
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtoul(argv[++i], &end, 10);
      // The end pointer exposes trailing characters: "80x" stops at x and is refused. The upper
      // bound protects the later cast to 16 bits, where 65536 would become 0.
      if (*end != '\0' || port > 65535) {
        usage();
        return 2;
      }
    } else if (arg == "--address" && i + 1 < argc) {
      address = argv[++i];
    } else if (arg == "--stock-home") {
      options.stockHome = true;
    } else if (arg == "--logged-in") {
      options.requireLogin = false;
    } else if (arg == "--flatpickr") {
      options.flatpickr = true;
    } else if (arg == "--no-menu-form") {
      options.menuForm = false;
    } else if (arg == "--report-products" && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long products = std::strtoul(argv[++i], &end, 10);
      // 20000 passes and 20001 is refused, which also keeps the cast to int in range. 0 is
      // accepted and leaves the small default reports of 3 to 5 products.
      if (*end != '\0' || products > tolvenar::sim::MAX_REPORT_PRODUCTS) {
        usage();
        return 2;
      }
      options.reportProducts = static_cast<int>(products);
    } else {
      usage();
      return 2;
    }
  }

  boost::asio::io_context io;
  tolvenar::sim::HiboutikSim sim(io, options);
  try {
    sim.listen(static_cast<std::uint16_t>(port), address);
  } catch (const std::exception& e) {
    std::cerr << "Impossible d'écouter sur " << address << ":" << port << " : " << e.what() << "\n";
    return 1;
  }
  // Printed after listen has succeeded. baseUrl ends with a slash, so the control paths are
  // appended without one.
  std::cout << "Hiboutik simulé : " << sim.baseUrl() << "\n"
            << "Contrôle : " << sim.baseUrl() << "__sim/counters (GET), __sim/options (GET, POST JSON), "
            << "__sim/reset (POST), __sim/expire (POST)\n"
            << "  occupé : POST __sim/options {\"busyNext\": 2} (les 2 prochains calculs répondent « inventaire en cours »)\n"
            << "  Synthèses > Annuelle : POST __sim/options {\"annual\": {\"loadingMs\": 2500}} (voir README)\n"
            << (options.requireLogin ? "Connexion : n'importe quel identifiant et mot de passe non vides.\n" : "")
            << std::flush;

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // Registered before io.run so that Ctrl+C or a termination request stops the loop: run returns
  // and main ends normally, destroying signals and sim before the io they were built on.
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  io.run();
  return 0;
}
