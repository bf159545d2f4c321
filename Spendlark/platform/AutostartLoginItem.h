#pragma once

#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "Spendlark/platform/LoginItem.h"

namespace spendlark {

// The argument that the autostart entry adds, so that a start at login can be told apart from
// a start by the user.
inline constexpr const char* autostartArgument = "--autostart";

// Launch at login as an XDG autostart entry: <config home>/autostart/<application id>.desktop.
// The entry is enabled when it exists, its Exec line names this program and the desktop has
// not switched it off (Hidden=true, or X-GNOME-Autostart-enabled=false from GNOME's and
// Cinnamon's start-up settings).
class XdgAutostartLoginItem final : public LoginItem {
public:
    // An empty configHome means $XDG_CONFIG_HOME, else ~/.config; an empty programPath means
    // the running executable. Both are read at each call.
    explicit XdgAutostartLoginItem(QString configHome = {}, QString programPath = {});
    // The program given as the bytes of its path, as the kernel names the running executable.
    XdgAutostartLoginItem(QString configHome, QByteArray executablePath);

    QString entryPath() const;
    // Empty when the program's path is not UTF-8 text: an entry cannot name it.
    QString programPath() const;

    // A path's bytes as text; none when they are empty or not UTF-8.
    static std::optional<QString> pathText(const QByteArray& bytes);

    bool isEnabled() const override;
    // Writes the entry atomically (temporary file, then rename). Throws std::runtime_error,
    // writing nothing, when the program's path is not UTF-8 text.
    void registerItem() override;
    // Removes the entry; a missing entry is no error.
    void unregisterItem() override;

    // The Exec value that starts program with the marker argument, quoted and escaped by the
    // Desktop Entry rules. Throws std::runtime_error for a path with control characters.
    static QString execValue(const QString& program);
    // The arguments of an Exec value, undoing those rules; empty when the value is malformed.
    static QStringList execArguments(const QString& value);

private:
    QString configHome_;
    QString programPath_;
    std::optional<QByteArray> executablePath_;
};

}  // namespace spendlark
