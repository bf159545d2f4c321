#pragma once

#include <functional>
#include <string>

namespace spendlark {

// One desktop notification, shown at once.
struct NotificationRequest {
    std::string identifier;
    std::string title;
    std::string body;
};

// Desktop notifications. Linux: org.freedesktop.Notifications on the session bus.
class Notifier {
public:
    virtual ~Notifier() = default;
    // Asks for permission to notify; the answer is not awaited.
    virtual void requestAuthorization() = 0;
    // Hands the request to the notification service; `done` runs later on the main thread with
    // true when the service accepted it without an error.
    virtual void deliver(const NotificationRequest& request, std::function<void(bool)> done) = 0;
};

}  // namespace spendlark
