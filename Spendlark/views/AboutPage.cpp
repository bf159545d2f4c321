/*
 * Builds the About page as a column of three sections: the app's identity and links, its author,
 * and a way to support development. The helpers each return a finished content widget, which the
 * page's constructor wraps in a titled section. Links, whether a LinkButton or the support button,
 * go through openLink, so its https check and replaceable opener apply to them. The addresses are
 * function-local statics, built on first use and returned by reference for the life of the
 * process. Most texts are given inline in English and Chinese.
 */
#include "Spendlark/views/AboutPage.h"

#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "Spendlark/base/BundleInfo.h"
#include "Spendlark/base/Localization.h"
#include "Spendlark/components/BrandComponents.h"
#include "Spendlark/components/StringTable.h"
#include "Spendlark/platform/LinkOpener.h"
#include "Spendlark/views/Pages.h"
#include "Spendlark/views/ViewHelpers.h"

namespace spendlark {

namespace {

// Point sizes of the platform's title 3 and headline text styles.
constexpr qreal title3Size = 15;
constexpr qreal headlineSize = 13;
// The "open in browser" symbol after each link's text.
constexpr int linkSymbolGap = 4;

// Body text in the platform's body size, wrapping.
QLabel* wrapped(QLabel* label) {
    // A label already at 13 points keeps its font untouched. One sized in pixels reports -1 here
    // and so gets the system font.
    if (label->font().pointSizeF() != 13) {
        label->setFont(systemFont(13));
    }
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

// The row's layout takes the links over as children of the row, so they are deleted with it.
QWidget* linkRow(std::initializer_list<QWidget*> links) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(20);
    for (QWidget* link : links) {
        layout->addWidget(link, 0, Qt::AlignVCenter);
    }
    // The stretch takes the spare width and keeps the links together at the left.
    layout->addStretch(1);
    return row;
}

std::string orDash(std::string value) {
    return value.empty() ? std::string("\u2014") : value;
}

QWidget* aboutThisApp() {
    auto* content = new QWidget;
    QVBoxLayout* layout = stackOf(content, 14);

    auto* identity = new QWidget;
    auto* identityLayout = new QHBoxLayout(identity);
    identityLayout->setContentsMargins(0, 0, 0, 0);
    identityLayout->setSpacing(16);
    identityLayout->addWidget(new BrandMark(64), 0, Qt::AlignVCenter);
    auto* names = new QWidget;
    QVBoxLayout* namesLayout = stackOf(names, 5);
    QLabel* title = plainLabel(tableString("Spendlark for Cloudflare®"));
    title->setFont(systemFont(title3Size, QFont::DemiBold));
    applyBrandForeground(title, BrandPalette::primaryTextColors);
    QLabel* version =
        secondaryTextStyle(plainLabel(versionLine(bundle::shortVersion(), bundle::buildNumber())));
    // The object name lets the label be found with findChild; the flag below lets its text be
    // selected and copied with the mouse.
    version->setObjectName(QStringLiteral("versionLine"));
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    namesLayout->addWidget(title);
    namesLayout->addWidget(version);
    identityLayout->addWidget(names, 1, Qt::AlignVCenter);
    layout->addWidget(identity);

    QLabel* description = wrapped(plainLabel(localizedText(
        "A native system tray companion for Cloudflare® billing: see fixed subscriptions, usage "
        "charges, trends and budget alerts. A browser extension is also available.",
        "在系统托盘查看 Cloudflare® "
        "账户的固定订阅、按量费用、趋势和预算提醒；同时提供浏览器扩展。 ")));
    applyBrandForeground(description, BrandPalette::primaryTextColors);
    layout->addWidget(description);
    layout->addWidget(wrapped(secondaryTextStyle(plainLabel(localizedText(
        "Cloudflare® is a trademark and/or registered trademark of Cloudflare, Inc. in the "
        "United States and other jurisdictions. This independent app is not affiliated with, "
        "sponsored by or endorsed by Cloudflare.",
        "Cloudflare® 是 Cloudflare, Inc. 在美国及其他国家和地区的商标和/或注册商标。"
        "本独立应用与 Cloudflare 无关联，也未获其赞助或背书。 ")))));
    layout->addWidget(linkRow(
        {new LinkButton(localizedText("Source code", "项目源码"), AboutLinks::sourceRepository()),
         new LinkButton(localizedText("Report an issue", "问题反馈"),
                        AboutLinks::issueTracker())}));
    return content;
}

QWidget* authorCard() {
    auto* content = new QWidget;
    QVBoxLayout* layout = stackOf(content, 10);
    QLabel* name = plainLabel(QStringLiteral("Spendlark maintainers"));
    name->setFont(systemFont(headlineSize, QFont::DemiBold));
    applyBrandForeground(name, BrandPalette::primaryTextColors);
    layout->addWidget(name);
    QLabel* biography = wrapped(plainLabel(localizedText(
        "An independent project building small, private tools for people who run their "
        "services on Cloudflare®.",
        "一个独立项目，为在 Cloudflare® 上运行服务的人打造小巧、注重隐私的工具。")));
    applyBrandForeground(biography, BrandPalette::primaryTextColors);
    layout->addWidget(biography);
    layout->addWidget(
        linkRow({new LinkButton(localizedText("Website", "个人网站"), AboutLinks::authorWebPage()),
                 new LinkButton(tableString("GitHub profile"), AboutLinks::authorProfile())}));
    return content;
}

// The support link: dark text on the brand orange, the same in both appearances.
QPushButton* supportButton(const QUrl& url) {
    auto* button = new QPushButton(symbolIcon(Symbol::cup, BrandPalette::inkColors),
                                   localizedText("Buy me a coffee", "请我喝杯咖啡"));
    button->setAccessibleName(localizedText("Buy me a coffee", "请我喝杯咖啡"));
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(systemFont(13, QFont::DemiBold));
    // Both colours are resolved once, with the same argument, and written into the style sheet as
    // fixed names, so the button does not follow a later change of appearance.
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none;"
                                         " border-radius: 7px; padding: 8px 14px; }")
                              .arg(BrandPalette::inkColors.resolved(false).name(),
                                   BrandPalette::brandOrangeColors.resolved(false).name()));
    // The address is captured by value, as the lambda runs long after the reference passed in may
    // have ended. With the button as context, the connection ends when the button goes.
    QObject::connect(button, &QPushButton::clicked, button, [url] { openLink(url); });
    return button;
}

QWidget* supportSection() {
    auto* content = new QWidget;
    QVBoxLayout* layout = stackOf(content, 12);
    QLabel* text = wrapped(plainLabel(localizedText(
        "Support development on Buy Me a Coffee. Support is optional and does not unlock "
        "features.",
        "可通过 Buy Me a Coffee 自愿支持开发，不会解锁应用功能。")));
    applyBrandForeground(text, BrandPalette::primaryTextColors);
    layout->addWidget(text);
    // Without a valid address the section still shows its text, only without a button.
    if (const auto& url = DistributionChannel::supportURL()) {
        layout->addWidget(supportButton(*url), 0, Qt::AlignLeft);
    }
    return content;
}

}  // namespace

namespace DistributionChannel {
const std::optional<QUrl>& supportURL() {
    static const std::optional<QUrl> url = [] {
        // Strict parsing rejects a malformed address instead of repairing it, and the caller then
        // gets an empty optional.
        QUrl parsed(QStringLiteral("https://buymeacoffee.com/spendlark"), QUrl::StrictMode);
        return parsed.isValid() ? std::optional<QUrl>(parsed) : std::nullopt;
    }();
    return url;
}
}  // namespace DistributionChannel

namespace AboutLinks {
const QUrl& sourceRepository() {
    static const QUrl url(QStringLiteral("https://github.com/spendlark/spendlark"));
    return url;
}
const QUrl& issueTracker() {
    static const QUrl url(QStringLiteral("https://github.com/spendlark/spendlark/issues"));
    return url;
}
const QUrl& authorWebPage() {
    static const QUrl url(QStringLiteral("https://spendlark.app/"));
    return url;
}
const QUrl& authorProfile() {
    static const QUrl url(QStringLiteral("https://github.com/spendlark"));
    return url;
}
}  // namespace AboutLinks

// An empty part shows as a dash, so the line keeps its form: an empty version with build "57"
// gives "Version — · Build 57".
QString versionLine(const std::string& version, const std::string& build) {
    const std::string shownVersion = orDash(version);
    const std::string shownBuild = orDash(build);
    return localizedText("Version " + shownVersion + " · Build " + shownBuild,
                         "版本 " + shownVersion + " · 构建 " + shownBuild);
}

// LinkButton

LinkButton::LinkButton(const QString& label, QUrl url, QWidget* parent)
    : QPushButton(label, parent),
      url_(std::move(url)),
      symbol_(symbolIcon(Symbol::externalLink, BrandPalette::accentColors)) {
    setCursor(Qt::PointingHandCursor);
    setFlat(true);
    setAccessibleName(label);
    setToolTip(url_.toDisplayString());
    setFont(systemFont(13));
    // Reads the button's own copy of the address at the time of the click, so the caller's QUrl
    // need not outlive the constructor.
    connect(this, &QPushButton::clicked, this, [this] { openLink(url_); });
}

// The symbol is a square as high as the font's ascent, so it scales with the text. sizeHint() and
// paintEvent() both use this value and must agree on it.
int LinkButton::symbolSide() const {
    return QFontMetrics(font()).ascent();
}

// Room for the text, the gap, the symbol and the 2-pixel margin that paintEvent() leaves on each
// side. A text 80 wide with ascent 12 and height 16 gives 80 + 4 + 12 + 4 = 100 by 20.
QSize LinkButton::sizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + linkSymbolGap + symbolSide() + 4,
            metrics.height() + 4};
}

// Draws the whole button itself and does not call the base class, so no frame, pressed look or
// focus rectangle appears.
void LinkButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QFont shown = font();
    // The underline is the only sign of keyboard focus, as well as of hovering.
    shown.setUnderline(underMouse() || hasFocus());
    painter.setFont(shown);
    painter.setPen(BrandPalette::accent());
    const QRect content = rect().adjusted(2, 2, -2, -2);
    const int side = symbolSide();
    // Keeps the gap and the symbol's width free at the right, so the text cannot run into the
    // symbol when the button has its hinted size.
    QRect textRect = content.adjusted(0, 0, -(linkSymbolGap + side), 0);
    // The last argument receives the bounds of the text as drawn, which replace the space offered
    // to it. The symbol therefore follows the end of the text, even in a button wider than its
    // hint.
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, text(), &textRect);
    // QRect::right() is the last pixel inside the rectangle, hence the + 1. In a button 100 wide
    // with text 80 wide and a side of 12, the text covers 2 to 81 and the symbol starts at 81 + 1
    // + 4 = 86, ending at 97, the last pixel inside the margin.
    symbol_.paint(&painter, QRect(textRect.right() + 1 + linkSymbolGap,
                                  content.center().y() - side / 2, side, side));
}

// AboutPage

AboutPage::AboutPage(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    QVBoxLayout* layout = stackOf(this, 24);
    layout->addWidget(new PageHeading(
        localizedText("About", "关于"),
        localizedText("The app and the person behind it.", "了解这款应用和它的作者。")));
    layout->addWidget(new BillingSection(localizedText("About this app", "关于应用"), std::nullopt,
                                         aboutThisApp()));
    layout->addWidget(
        new BillingSection(localizedText("Author", "作者"), std::nullopt, authorCard()));
    layout->addWidget(new BillingSection(localizedText("Support development", "支持开发"),
                                         std::nullopt, supportSection()));
    // Spare height of the pane stays below the sections.
    layout->addStretch(1);
    (void)model_;
}

}  // namespace spendlark
