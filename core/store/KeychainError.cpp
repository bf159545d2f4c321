/*
 * Turns the status code and error domain name of a failed keychain call into an exception with a
 * readable message. The constructor settles the status first and passes it on to a lookup that
 * picks the domain by name, then the code inside it. Unlisted codes and domains still get a
 * general sentence, so the message is never blank.
 */
#include "core/store/KeychainError.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <string_view>
#include <utility>

namespace spendlark {

namespace {

// Compares the text, not the quark number, because the exception carries its domain as a string.
bool inDomain(std::string_view domain, GQuark quark) {
    return domain == g_quark_to_string(quark);
}

// What went wrong, in words a user can act on.
std::string describe(std::int32_t status, std::string_view domain) {
    if (domain.empty()) {
        return status == 0 ? "the keychain item does not hold a token (not UTF-8 text)"
                           : "the keychain operation failed";
    }
    // Codes are only unique within a domain: 2 is a locked keyring here but an unknown service
    // under G_DBUS_ERROR, so the domain has to be settled before the switch.
    if (inDomain(domain, SECRET_ERROR)) {
        switch (status) {
            case SECRET_ERROR_IS_LOCKED:
                return "the keyring is locked; unlock it (for instance by logging in again) and "
                       "retry";
            case SECRET_ERROR_NO_SUCH_OBJECT:
                return "the keyring has no default collection, or the item went away";
            default:
                return "the Secret Service gave an answer that could not be used";
        }
    }
    if (inDomain(domain, G_DBUS_ERROR)) {
        switch (status) {
            // The bus starts services on demand, so a failed spawn means the same to the user as a
            // name without an owner.
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FORK_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            case G_DBUS_ERROR_SPAWN_NO_MEMORY:
                return "no Secret Service answered on the session bus; start a keyring such as "
                       "gnome-keyring";
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
                return "the Secret Service did not answer in time";
            case G_DBUS_ERROR_ACCESS_DENIED:
            case G_DBUS_ERROR_AUTH_FAILED:
                return "the Secret Service refused access";
            default:
                return "the session bus failed to reach the Secret Service";
        }
    }
    if (inDomain(domain, G_IO_ERROR)) {
        switch (status) {
            case G_IO_ERROR_NOT_FOUND:
            case G_IO_ERROR_CLOSED:
            case G_IO_ERROR_CONNECTION_REFUSED:
                return "no session bus is reachable, so no Secret Service answered";
            case G_IO_ERROR_CANCELLED:
                return "the keyring was not unlocked (the prompt was dismissed)";
            // KeychainTokenStore also raises this code itself, for an id or token that is not
            // valid UTF-8 or contains a NUL.
            case G_IO_ERROR_INVALID_ARGUMENT:
                return "the account id or the token is not text the keychain can hold";
            default:
                return "the keychain operation failed";
        }
    }
    return "the keychain operation failed";
}

}  // namespace

// Members initialise in declaration order: status_ tests domain before it is moved from, and what_
// reads the two finished members. For example, 0 with "g-io-error-quark" becomes -1 and ends in
// "(keychain error -1, g-io-error-quark)".
KeychainError::KeychainError(std::int32_t status, std::string domain)
    : status_(status == 0 && !domain.empty() ? genericFailure : status),
      domain_(std::move(domain)),
      what_(describe(status_, domain_) + " (keychain error " + std::to_string(status_) +
            (domain_.empty() ? std::string() : ", " + domain_) + ")") {}

}  // namespace spendlark
