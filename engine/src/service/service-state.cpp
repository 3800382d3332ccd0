/*
 * Sends each notice to the log as received and to a bounded journal, timestamped and cleaned.
 */
#include "service/service-state.hpp"

#include "util/text.hpp"
#include "util/time.hpp"
#include "util/log.hpp"

namespace tolvenar {

void ServiceState::event(std::string_view text) {
  logging::info(logging::Area::Service, text);
  journal.push_back({isoNow(), clean(text)});
  while (journal.size() > JOURNAL_SIZE) journal.pop_front();
}

}  // namespace tolvenar
