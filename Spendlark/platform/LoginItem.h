#pragma once

#include <string>

namespace spendlark {

// Launch at login. Linux: an XDG autostart entry (see XdgAutostartLoginItem).
class LoginItem {
public:
    virtual ~LoginItem() = default;
    // True when the application is registered to start at login.
    virtual bool isEnabled() const = 0;
    // Throw std::runtime_error (with a text for the log, never shown as such) on failure.
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;
};

}  // namespace spendlark
