#pragma once

#include <optional>
#include <string>
#include <string_view>

// What the platform would read from the application bundle: the identifier, fixed at compile
// time per executable, and the version texts.
namespace spendlark::bundle {

inline constexpr std::string_view applicationID = SPENDLARK_APP_ID;
inline constexpr std::string_view designPreviewID = SPENDLARK_APP_ID ".DesignPreview";

// The running executable's identifier; none until the entry sets it (tests never do).
std::optional<std::string> identifier();
void setIdentifier(std::optional<std::string> id);

std::string shortVersion();
std::string buildNumber();

}  // namespace spendlark::bundle
