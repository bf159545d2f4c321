#pragma once

#include <functional>

#include <QUrl>

// Every link the application opens goes through one process-wide opener: the desktop's
// default browser in the application, a recorder in tests.
namespace spendlark {

using LinkOpenerFunction = std::function<bool(const QUrl& url)>;

// Opens an https link with the current opener; any other link is refused and false returned.
bool openLink(const QUrl& url);

// Replaces the opener and returns the one it replaces; an empty function restores the default
// (QDesktopServices::openUrl).
LinkOpenerFunction setLinkOpener(LinkOpenerFunction opener);

}  // namespace spendlark
