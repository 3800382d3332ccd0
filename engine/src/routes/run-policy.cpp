/*
 * Grows the wait linearly per attempt, and allows a full write once both elapsed time and journal
 * size suffice.
 */
#include "routes/run-policy.hpp"

namespace tolvenar {

std::chrono::milliseconds retryWait(int k) {
  return std::chrono::milliseconds(1000 * (k + 1));
}

bool fullWriteDue(std::chrono::steady_clock::duration sinceLastWrite, std::size_t journalBytes,
                  std::size_t routeBytes) {
  return sinceLastWrite >= FULL_WRITE_INTERVAL && journalBytes * 16 >= routeBytes;
}

}  // namespace tolvenar
