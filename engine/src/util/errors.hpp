#pragma once

#include <stdexcept>
#include <string>

namespace tolvenar {

// A failure whose message is written for the user. The request pipeline turns it into
// an error reply with its status; `code` tells failure kinds apart (HIBOUTIK_INVENTORY_BUSY).
class UserError : public std::runtime_error {
 public:
  explicit UserError(const std::string& message, int status = 400, std::string code = {})
      : std::runtime_error(message), status_(status), code_(std::move(code)) {}

  int status() const noexcept { return status_; }
  const std::string& code() const noexcept { return code_; }

 private:
  int status_;
  std::string code_;
};

}  // namespace tolvenar
