#include "Spendlark/platform/LinkOpener.h"

#include <utility>

#include <QDesktopServices>

namespace spendlark {

namespace {

LinkOpenerFunction& currentOpener() {
    static LinkOpenerFunction opener;
    return opener;
}

}  // namespace

bool openLink(const QUrl& url) {
    // The application only links to its own fixed web pages, all over TLS.
    if (!url.isValid() || url.scheme() != QLatin1String("https")) {
        return false;
    }
    const LinkOpenerFunction& opener = currentOpener();
    return opener ? opener(url) : QDesktopServices::openUrl(url);
}

LinkOpenerFunction setLinkOpener(LinkOpenerFunction opener) {
    return std::exchange(currentOpener(), std::move(opener));
}

}  // namespace spendlark
