// Starts the engine five times and prints the median time until it accepts a connection
// and its resident memory after 2 s of idling.
//   engine-footprint [path/to/moteur]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench-support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Binding with port 0 makes the kernel choose a port, which getsockname reads back. The socket is
// closed without ever listening, leaving the number for the engine to bind.
int freePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// Each try takes a new socket, since one whose connect failed is not portably reusable. The
// connection is closed at once, without sending anything.
bool accepts(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string moteur = argc > 1 ? argv[1] : MOTEUR_PATH;
  // The process id keeps simultaneous benchmarks apart. All five runs share this folder, so later
  // runs find whatever the earlier ones left in it.
  const fs::path data = fs::temp_directory_path() / ("tolvenar-bench-" + std::to_string(getpid()));
  std::vector<double> startMs, rssMb;
  for (int run = 0; run < 5; ++run) {
    const int port = freePort();
    // Taken before the fork, so the figure covers process creation and program loading as well as
    // the engine's own start.
    const auto start = Clock::now();
    const int pid = fork();
    if (pid == 0) {
      setenv("PORT", std::to_string(port).c_str(), 1);
      setenv("AMBRELOT_DATA_DIR", data.c_str(), 1);
      // Keeps the engine's standard output out of the printed figures; its standard error stays
      // visible.
      std::freopen("/dev/null", "w", stdout);
      execl(moteur.c_str(), moteur.c_str(), nullptr);
      // Reached only when execl fails. _exit skips the exit handlers and stdio buffers inherited
      // from the parent, which then just sees a port that never accepts.
      _exit(127);
    }
    while (!accepts(port)) {
      if (Clock::now() - start > std::chrono::seconds(10)) {
        std::fprintf(stderr, "the engine did not listen within 10 s\n");
        kill(pid, SIGKILL);
        return 1;
      }
      // The pause bounds the precision: the measured start can be late by about 0.2 ms plus one
      // connection attempt.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    startMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Must be read while the engine still runs, as an ended process no longer reports its resident
    // memory.
    rssMb.push_back(static_cast<double>(tolvenar::bench::statusKb("VmRSS:", std::to_string(pid))) / 1024.0);
    kill(pid, SIGINT);
    // Waits for the engine to end before the next run reuses the data folder, and reaps the child.
    waitpid(pid, nullptr, 0);
  }
  fs::remove_all(data);
  std::printf("engine: %s\n", moteur.c_str());
  std::printf("time to listening (median of 5): %.1f ms\n", tolvenar::bench::median(startMs));
  std::printf("resident memory after 2 s idle (median of 5): %.1f MB\n", tolvenar::bench::median(rssMb));
  return 0;
}
