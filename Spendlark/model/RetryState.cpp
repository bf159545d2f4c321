#include "Spendlark/model/RetryState.h"

namespace spendlark {

std::string RetryState::toJSON() const { return "{}"; }
std::optional<RetryState> RetryState::fromJSON(std::string_view) { return std::nullopt; }

}  // namespace spendlark
