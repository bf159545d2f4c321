#pragma once

#include <optional>

namespace spendlark {

// The application's presence beside its windows: regular (taskbar and menus while the main
// window is open) or accessory (tray only).
enum class ActivationPolicy { regular, accessory };

// Linux desktops have no application-wide activation policy; the shell still asks for one
// when the main window opens and closes, and this layer only records the request.
namespace activation {

// Records the requested policy; reports whether the switch succeeded (always here).
bool setActivationPolicy(ActivationPolicy policy);
// The last requested policy; none before the first request.
std::optional<ActivationPolicy> requestedPolicy();

}  // namespace activation

}  // namespace spendlark
