#pragma once

// Shared by the page tests: a model over the account fakes with Cloudflare accounts and cached
// snapshots prepared before it starts, and what a page shows.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QWidget>

#include "Spendlark/base/Localization.h"
#include "Spendlark/components/AmountLabel.h"
#include "Spendlark/model/AppModel.h"
#include "app/model/AccountsFakes.h"
#include "core/store/SnapshotCache.h"

namespace spendlark::pagetest {

using test::ModelHarness;

struct PageModel {
    ModelHarness harness;
    std::unique_ptr<AppModel> model;

    // Accounts "a" and "b" with tokens ("a" selected) and the given snapshots on disk.
    AppModel& make(std::vector<AccountProfile> accounts, std::vector<BillingSnapshot> cached = {},
                   std::optional<bool> designPreview = false) {
        harness.storeAccounts(accounts);
        if (!accounts.empty()) {
            harness.defaults->setText("selected", accounts.front().id);
        }
        for (const auto& account : accounts) {
            harness.tokens->tokens[account.id] = "token-" + account.id;
        }
        for (const auto& snapshot : cached) {
            SnapshotCache(harness.cacheDirectory).save(snapshot);
        }
        model = harness.make(designPreview);
        return *model;
    }
};

inline AccountProfile cloudflare(const std::string& id, const std::string& name) {
    return {id, name, AccountSource::cloudflare};
}

// Lets queued tasks run and discarded widgets go.
inline void settle() {
    // Twice: a queued task may queue the showing of the widgets it rebuilt.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Texts of the visible labels and buttons under root, in creation order.
inline QStringList shownTexts(const QWidget& root) {
    QStringList result;
    for (const QWidget* child : root.findChildren<QWidget*>()) {
        if (!child->isVisibleTo(&root)) {
            continue;
        }
        if (const auto* label = qobject_cast<const QLabel*>(child)) {
            if (!label->text().isEmpty()) {
                result.push_back(label->text());
            }
        } else if (const auto* button = qobject_cast<const QAbstractButton*>(child)) {
            if (!button->text().isEmpty()) {
                result.push_back(button->text());
            }
        }
    }
    return result;
}

inline QStringList itemsOf(const QComboBox& picker) {
    QStringList items;
    for (int i = 0; i < picker.count(); ++i) {
        items.push_back(picker.itemText(i));
    }
    return items;
}

// A desktop whose icon theme has no icons at all, for as long as it lives.
class EmptyIconTheme {
public:
    EmptyIconTheme()
        : searchPaths_(QIcon::themeSearchPaths()),
          fallbackPaths_(QIcon::fallbackSearchPaths()),
          theme_(QIcon::themeName()),
          fallbackTheme_(QIcon::fallbackThemeName()) {
        QIcon::setThemeSearchPaths({folder_.path()});
        QIcon::setFallbackSearchPaths({});
        QIcon::setThemeName(QStringLiteral("spendlark-empty"));
        QIcon::setFallbackThemeName(QStringLiteral("spendlark-empty"));
    }
    ~EmptyIconTheme() {
        QIcon::setThemeSearchPaths(searchPaths_);
        QIcon::setFallbackSearchPaths(fallbackPaths_);
        QIcon::setThemeName(theme_);
        QIcon::setFallbackThemeName(fallbackTheme_);
    }
    EmptyIconTheme(const EmptyIconTheme&) = delete;
    EmptyIconTheme& operator=(const EmptyIconTheme&) = delete;

private:
    QTemporaryDir folder_;
    QStringList searchPaths_;
    QStringList fallbackPaths_;
    QString theme_;
    QString fallbackTheme_;
};

// Pixels inside the area that differ clearly from the background, the colour at one point.
inline int inkPixels(const QImage& image, QRect area = {}, QPoint backgroundAt = {0, 0}) {
    if (area.isNull()) {
        area = image.rect();
    }
    const QColor background = image.pixelColor(backgroundAt);
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const int distance =
                std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                std::abs(c.blue() - background.blue()) + std::abs(c.alpha() - background.alpha());
            count += distance > 60 ? 1 : 0;
        }
    }
    return count;
}

// The text a label paints: an amount label may show its code cut.
inline QString paintedText(const QLabel& label) {
    if (const auto* amount = qobject_cast<const AmountLabel*>(&label)) {
        return amount->shownText();
    }
    return label.text();
}

// The colours of a dark desktop scheme of the KDE kind: fields and indicators darker than the
// window, text near white.
inline QPalette darkDesktopPalette() {
    QPalette palette;
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, QColor(42, 46, 50));
        palette.setColor(group, QPalette::WindowText, QColor(252, 252, 252));
        palette.setColor(group, QPalette::Base, QColor(27, 30, 32));
        palette.setColor(group, QPalette::AlternateBase, QColor(35, 38, 41));
        palette.setColor(group, QPalette::Text, QColor(252, 252, 252));
        palette.setColor(group, QPalette::Button, QColor(41, 44, 48));
        palette.setColor(group, QPalette::ButtonText, QColor(252, 252, 252));
        palette.setColor(group, QPalette::PlaceholderText, QColor(13, 15, 16));
        palette.setColor(group, QPalette::Highlight, QColor(61, 174, 233));
    }
    return palette;
}

// The colour at the middle of a check box's indicator, as the box paints it.
inline QColor indicatorFill(QAbstractButton& box) {
    QStyleOptionButton option;
    option.initFrom(&box);
    const QRect indicator =
        box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box);
    return box.grab().toImage().pixelColor(indicator.center());
}

inline QString utf8(const char* text) {
    return QString::fromUtf8(text);
}

// Currency codes an answer could send that must neither hide nor reorder the figure they go
// with: line breaks, a right-to-left override, 20 KB, characters much wider than a letter,
// combining and zero-width characters.
inline const std::vector<std::pair<const char*, std::string>>& hostileCurrencyCodes() {
    static const std::vector<std::pair<const char*, std::string>> codes = [] {
        const auto repeated = [](const char* text, int times) {
            std::string out;
            for (int i = 0; i < times; ++i) {
                out += text;
            }
            return out;
        };
        return std::vector<std::pair<const char*, std::string>>{
            {"breaks", "USD" + std::string(40, '\n')},
            {"override", "\u202EUSD"},
            {"long", std::string(20 * 1024, 'X')},
            {"wide-letters", std::string(20 * 1024, 'W')},
            {"three-em-dashes", repeated("\u2E3B", 10)},
            {"full-width", repeated("\uFF37", 10)},
            {"combining", "U" + repeated("\u0489", 9)},
            {"zero-width", repeated("\u200B\u200D\u2060\uFEFF", 5)},
        };
    }();
    return codes;
}

}  // namespace spendlark::pagetest
