// Runs the simulated Supabase project by itself, for the demo and for trying the engine by hand.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "cloud-sim.hpp"

// Exits with 2 on a bad command line, 1 when listening fails and 0 once a signal has stopped the
// loop. The demo data is seeded before listening, so the first request already finds the stores
// and the editor account.
int main(int argc, char** argv) {
  unsigned long port = 3786;
  std::string address = "127.0.0.1";
  tolvenar::cloudsim::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      // The whole argument must parse: "80x" leaves end at the x, and the port becomes 70000, a
      // value out of range that leads to the usage message below.
      port = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || port > 65535) port = 70000;
    } else if (arg == "--address" && i + 1 < argc) {
      address = argv[++i];
    } else if (arg == "--key" && i + 1 < argc) {
      options.apiKey = argv[++i];
    } else {
      // Also reached by a known option given last, without its value.
      port = 70000;
    }
    if (port > 65535) {
      std::cerr << "Usage : cloud-sim [--port N] [--address A] [--key CLE_PUBLIQUE]\n";
      return 2;
    }
  }

  boost::asio::io_context io;
  tolvenar::cloudsim::CloudSim sim(io, options);
  sim.seedDemo();
  try {
    sim.listen(static_cast<std::uint16_t>(port), address);
  } catch (const std::exception& e) {
    std::cerr << "Impossible d'écouter sur " << address << ":" << port << " : " << e.what() << "\n";
    return 1;
  }
  std::cout << "Projet Supabase simulé : " << sim.baseUrl() << " (clé publique " << options.apiKey << ")\n"
            << "Compte éditeur : editeur@demo.tolvenar.fr / demo-editeur\n"
            << "Contrôle : " << sim.baseUrl() << "/__sim/log (GET), /__sim/tables/NOM (GET), /__sim/seed, "
            << "/__sim/accounts, /__sim/faults, /__sim/options, /__sim/expire (POST JSON)\n"
            << std::flush;

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // Stopping the loop makes run() return, so main ends normally and the simulator's destructor
  // runs.
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  io.run();
  return 0;
}
