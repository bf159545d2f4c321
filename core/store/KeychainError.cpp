#include "core/store/KeychainError.h"

#include <utility>

namespace spendlark {

KeychainError::KeychainError(std::int32_t status, std::string domain)
    : status_(status == 0 && !domain.empty() ? genericFailure : status),
      domain_(std::move(domain)),
      what_("keychain error " + std::to_string(status_) +
            (domain_.empty() ? std::string() : " (" + domain_ + ")")) {}

}  // namespace spendlark
