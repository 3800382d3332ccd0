#include "routes/run-policy.hpp"

namespace tolvenar {

std::chrono::milliseconds retryWait(int k) {
  return std::chrono::milliseconds(1000 * (k + 1));
}

}  // namespace tolvenar
