/*
 * Helpers shared by the views: tinted and themed symbols, one-line display of outside text,
 * scrolling and focus handling, and colours adjusted for contrast. Symbols come from the desktop
 * theme or from parsed drawings that are tinted at paint time. The elided widgets keep the cleaned
 * text apart from the shown text and work out the cut from their present width. The colour
 * functions are pure calculations on a palette, and an event filter owned by the widget runs them
 * again when the palette or parent changes.
 */
#include "Spendlark/views/ViewHelpers.h"

#include <array>
#include <cmath>
#include <functional>
#include <memory>

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QIconEngine>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QSvgRenderer>
#include <QTimer>

#include "Spendlark/base/RemoteText.h"
#include "Spendlark/components/BrandComponents.h"

namespace spendlark {

namespace {

struct SymbolInfo {
    // Freedesktop theme name; empty where themes have no counterpart.
    const char* themeName;
    const char* resource;
};

// Indexed by the value of Symbol, so the rows must stay in the enum's order: lock has the value 5
// and finds the sixth row. A new symbol needs an enumerator and a row at the same position.
constexpr std::array<SymbolInfo, 8> symbolTable{{
    {"office-chart-bar", ":/images/symbols/chart-bar.svg"},
    {"system-users", ":/images/symbols/person-circle.svg"},
    {"preferences-desktop-notification", ":/images/symbols/bell.svg"},
    {"preferences-system", ":/images/symbols/gear.svg"},
    {"help-about", ":/images/symbols/info-circle.svg"},
    {"changes-prevent", ":/images/symbols/lock.svg"},
    {"external-link", ":/images/symbols/external-link.svg"},
    {"", ":/images/symbols/cup.svg"},
}};

const SymbolInfo& info(Symbol symbol) {
    return symbolTable[static_cast<std::size_t>(symbol)];
}

// One of our line drawings, drawn in black and then filled with the tint through its own
// coverage, so one file serves every colour and appearance.
class TintedSymbolEngine : public QIconEngine {
public:
    TintedSymbolEngine(std::shared_ptr<QSvgRenderer> renderer, BrandColor tint)
        : renderer_(std::move(renderer)), tint_(tint) {}

    // The drawing is rendered at the device's pixel density to stay sharp: a 16 by 16 rect at
    // ratio 2 gets a 32 by 32 pixel image that still covers 16 by 16 units.
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        const qreal scale =
            painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1;
        painter->drawImage(rect, render(rect.size(), scale, mode));
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
        return QPixmap::fromImage(render(size, 1, mode));
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override {
        return QPixmap::fromImage(render(size, scale, mode));
    }
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }
    bool isNull() override { return !renderer_->isValid(); }
    QString key() const override { return QStringLiteral("spendlark-symbol"); }
    // Copies share the parsed drawing through the shared pointer, so cloning an engine does not
    // parse the file again.
    QIconEngine* clone() const override { return new TintedSymbolEngine(renderer_, tint_); }

private:
    QImage render(const QSize& size, qreal scale, QIcon::Mode mode) const {
        QImage image(size * scale, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        // Set before the painter opens, so that the drawing and the fill below both work in
        // logical units whatever the scale.
        image.setDevicePixelRatio(scale);
        // An empty size gives a null image, on which no painter can be opened.
        if (image.isNull()) {
            return image;
        }
        QPainter painter(&image);
        renderer_->render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
        // SourceIn keeps the alpha already drawn and replaces the colour: a pixel the drawing
        // covers by half ends up as the tint at half strength, and an untouched pixel stays
        // transparent.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        // The tint is resolved at each render, not stored, so a repaint after an appearance change
        // picks up the new colour.
        QColor color = tint_.current();
        if (mode == QIcon::Disabled) {
            color.setAlphaF(0.4f);
        }
        painter.fillRect(QRectF(QPointF(0, 0), QSizeF(size)), color);
        return image;
    }

    std::shared_ptr<QSvgRenderer> renderer_;
    BrandColor tint_;
};

// The cache fills on first use and has no lock, so calls must stay on one thread. A drawing that
// fails to parse is cached too and makes its engine report a null icon.
std::shared_ptr<QSvgRenderer> rendererFor(Symbol symbol) {
    // Parsed once per symbol; icons only share the parsed drawing.
    static std::array<std::shared_ptr<QSvgRenderer>, symbolTable.size()> renderers;
    auto& renderer = renderers[static_cast<std::size_t>(symbol)];
    if (!renderer) {
        renderer = std::make_shared<QSvgRenderer>(QString::fromLatin1(info(symbol).resource));
    }
    return renderer;
}

// Holds the icon rather than a pixmap, so each paint asks the engine again. An appearance change
// therefore needs no more than an update(). Mouse events pass through to whatever lies beneath.
class SymbolView : public QWidget {
public:
    SymbolView(QIcon icon, int side) : icon_(std::move(icon)) {
        setFixedSize(side, side);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        icon_.paint(&painter, rect(), Qt::AlignCenter,
                    isEnabled() ? QIcon::Normal : QIcon::Disabled);
    }
    void changeEvent(QEvent* event) override {
        if (BrandPalette::isAppearanceChange(event->type())) {
            update();
        }
        QWidget::changeEvent(event);
    }

private:
    QIcon icon_;
};

// Doubles each "&" because button texts read a single one as a mnemonic mark: "R&D" becomes "R&&D"
// and is drawn as "R&D".
QString mnemonicSafe(QString text) {
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// The empty string clears an earlier tooltip once the text fits again.
QString wholeTextTip(const QString& line, bool cut) {
    return cut ? plainTextToolTip(line) : QString();
}

bool breaksTheLine(QChar c) {
    // Control characters, and the line and paragraph separators of Unicode.
    return c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
           c == QChar::ParagraphSeparator;
}

}  // namespace

QIcon symbol(const char* themeName, QStyle::StandardPixmap fallback) {
    return QIcon::fromTheme(QString::fromLatin1(themeName),
                            QApplication::style()->standardIcon(fallback));
}

// The pixmap is taken once, at the font height the text has now, so unlike symbolView() this
// symbol does not follow later font or appearance changes.
QWidget* symbolLabel(const QIcon& icon, QLabel* text) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    const int side = text->fontMetrics().height();
    auto* image = new QLabel;
    image->setPixmap(icon.pixmap(QSize(side, side)));
    image->setFixedSize(side, side);
    layout->addWidget(image, 0, Qt::AlignTop);
    text->setWordWrap(true);
    layout->addWidget(text, 1);
    return row;
}

QIcon ownSymbolIcon(Symbol symbol, const BrandColor& tint) {
    return QIcon(new TintedSymbolEngine(rendererFor(symbol), tint));
}

// The choice is made at the time of the call. When the theme's icon is taken, the tint is not
// used.
QIcon symbolIcon(Symbol symbol, const BrandColor& tint) {
    const QString themeName = QString::fromLatin1(info(symbol).themeName);
    if (!themeName.isEmpty() && QIcon::hasThemeIcon(themeName)) {
        return QIcon::fromTheme(themeName);
    }
    return ownSymbolIcon(symbol, tint);
}

QWidget* symbolView(const QIcon& icon, int side) {
    return new SymbolView(icon, side);
}

// Replaces character for character, so the length stays the same: "a", carriage return, line feed,
// "b" becomes "a", two spaces, "b".
QString singleLineText(const QString& text) {
    QString line = text;
    for (QChar& c : line) {
        if (breaksTheLine(c)) {
            c = QLatin1Char(' ');
        }
    }
    return line;
}

// ElidedLabel

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    // Keeps markup in outside text from being read as rich text when QLabel measures it.
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// line_ keeps the text without isolates, for cutting, while text() holds the isolated full form
// that sizes the label. Both must be set before the tooltip compares them.
void ElidedLabel::setRemoteText(const QString& text) {
    line_ = singleLineText(text);
    setText(isolatedText(line_));
    updateToolTip();
}

// One "…" wide, so a layout may squeeze the label far below its text. The height stays that of the
// full line.
QSize ElidedLabel::minimumSizeHint() const {
    return QSize(fontMetrics().horizontalAdvance(QChar(0x2026)), QLabel::sizeHint().height());
}

QString ElidedLabel::shownText() const {
    // Cut before isolating, so the closing isolate is never the part that is cut.
    return isolatedText(fontMetrics().elidedText(line_, Qt::ElideRight, contentsRect().width()));
}

// Draws the text itself, because QLabel would paint the full text() and clip it without an
// ellipsis.
void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     shownText());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    updateToolTip();
}

// When the line fits, shownText() isolates the same string as setRemoteText() did, so any
// difference means that something was cut.
void ElidedLabel::updateToolTip() {
    setToolTip(wholeTextTip(line_, shownText() != text()));
}

// ElidedCheckBox

ElidedCheckBox::ElidedCheckBox(const QString& text, QWidget* parent)
    : QCheckBox(parent), line_(singleLineText(text)) {
    setText(mnemonicSafe(isolatedText(line_)));
    // The accessible name is the plain line, without the isolates and doubled "&" that text()
    // carries.
    setAccessibleName(line_);
    keepIndicatorReadable(this);
    // A check box keeps its text's width by default; this one may narrow down to "…".
    QSizePolicy policy = sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Preferred);
    setSizePolicy(policy);
}

// Lets the style add its indicator and spacing to the width of "…", so the box itself is never
// squeezed away.
QSize ElidedCheckBox::minimumSizeHint() const {
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text = QString(QChar(0x2026));
    return style()->sizeFromContents(QStyle::CT_CheckBox, &option,
                                     fontMetrics().size(Qt::TextShowMnemonic, option.text), this);
}

QString ElidedCheckBox::shownText() const {
    QStyleOptionButton option;
    initStyleOption(&option);
    // The style's contents rectangle leaves out the indicator, so the cut is made for the room the
    // text really has.
    const int room = style()->subElementRect(QStyle::SE_CheckBoxContents, &option, this).width();
    return isolatedText(fontMetrics().elidedText(line_, Qt::ElideRight, room));
}

void ElidedCheckBox::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text = mnemonicSafe(shownText());
    painter.drawControl(QStyle::CE_CheckBox, option);
}

void ElidedCheckBox::resizeEvent(QResizeEvent* event) {
    QCheckBox::resizeEvent(event);
    // Compared with the isolated line, not with text(), whose doubled "&" would make a name such
    // as "R&D" look cut at every width.
    setToolTip(wholeTextTip(line_, shownText() != isolatedText(line_)));
}

void revealInScrollArea(QWidget* widget) {
    // The zero timer waits for the event loop, and using the widget as context drops the call if
    // the widget is destroyed first.
    QTimer::singleShot(0, widget, [target = QPointer<QWidget>(widget)] {
        if (!target || !target->isVisible()) {
            return;
        }
        QScrollArea* area = nullptr;
        // Climbs from the parent and stops at the first scroll area, so with nested areas the
        // innermost one scrolls.
        for (QWidget* w = target->parentWidget(); w != nullptr && area == nullptr;
             w = w->parentWidget()) {
            area = qobject_cast<QScrollArea*>(w);
        }
        if (area == nullptr || area->widget() == nullptr) {
            return;
        }
        // The pane takes the content's new height only when it handles the layout request.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        area->ensureWidgetVisible(target, 0, 24);
    });
}

namespace {

// Set while a control's focus was let go by disabling it.
constexpr char refocusProperty[] = "spendlarkRefocusWhenEnabled";

}  // namespace

// The mark is a dynamic property on the control, so it lasts from the disabling call to the next
// enabling one. Example: a focused button is disabled and marked; if the window still has no focus
// widget when it is enabled, focus returns, but if the user has moved to a field, it stays there.
void setEnabledKeepingPlace(QWidget* control, bool enabled) {
    if (!enabled) {
        if (control->isEnabled() && control->window()->focusWidget() == control) {
            // Must come before setEnabled(false), which would otherwise pass the focus on to the
            // next control.
            control->clearFocus();
            control->setProperty(refocusProperty, true);
        }
        control->setEnabled(false);
        return;
    }
    control->setEnabled(true);
    if (!control->property(refocusProperty).toBool()) {
        return;
    }
    // An invalid QVariant removes the property, so the mark counts for one enabling, whether or
    // not the focus is given back.
    control->setProperty(refocusProperty, QVariant());
    // The control can still be disabled here when a parent is, so its real state is checked.
    if (control->isEnabled() && control->isVisible() &&
        control->window()->focusWidget() == nullptr) {
        control->setFocus(Qt::OtherFocusReason);
    }
}

namespace {

// Undoes the sRGB curve for each channel, then weights them. The weights add up to 1, so black
// gives 0 and white 1. Alpha is ignored.
double relativeLuminance(const QColor& colour) {
    const auto linear = [](double v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
           0.0722 * linear(colour.blueF());
}

// `share` of `a` and the rest of `b`; opaque.
QColor mixed(const QColor& a, const QColor& b, double share) {
    const auto channel = [share](double x, double y) { return x * share + y * (1 - share); };
    return QColor::fromRgbF(static_cast<float>(channel(a.redF(), b.redF())),
                            static_cast<float>(channel(a.greenF(), b.greenF())),
                            static_cast<float>(channel(a.blueF(), b.blueF())));
}

}  // namespace

// The argument order does not matter. White against black gives (1 + 0.05) / (0 + 0.05) = 21, and
// equal colours give 1.
double contrastRatio(const QColor& a, const QColor& b) {
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

namespace {

// The least share of text mixed into base, from `from` on in steps of 5 %, that stands out from
// backdrop by `minimum`; the text itself when no mix does.
QColor textMixReaching(const QColor& text, const QColor& base, const QColor& backdrop,
                       double minimum, double from) {
    // Stops short of a share of 1, where the mix would be the text itself. That is returned below,
    // even if it misses the minimum as well.
    for (double share = from; share < 1; share += 0.05) {
        const QColor candidate = mixed(text, base, share);
        if (contrastRatio(candidate, backdrop) >= minimum) {
            return candidate;
        }
    }
    return text;
}

}  // namespace

// With a white base, black text at 50 % opacity reaches about 3.98 and is returned as it is, still
// translucent. At 40 % it reaches about 2.85, so an opaque mix starting at half text replaces it.
QColor readablePlaceholderColor(const QPalette& palette, QPalette::ColorGroup group) {
    const QColor base = palette.color(group, QPalette::Base);
    const QColor own = palette.color(group, QPalette::PlaceholderText);
    // A translucent placeholder is seen over the field.
    if (contrastRatio(mixed(own, base, own.alphaF()), base) >= minimumPlaceholderContrast) {
        return own;
    }
    return textMixReaching(palette.color(group, QPalette::Text), base, base,
                           minimumPlaceholderContrast, 0.5);
}

// A white base on a white card has ratio 1. Mixing in black text gives about 2.85 at 40 % and
// about 3.35 at 45 %, so the 45 % grey is returned.
QColor readableIndicatorColor(const QPalette& palette, QPalette::ColorGroup group,
                              const QColor& backdrop) {
    const QColor base = palette.color(group, QPalette::Base);
    if (contrastRatio(base, backdrop) >= minimumIndicatorContrast) {
        return base;
    }
    return textMixReaching(palette.color(group, QPalette::Text), base, backdrop,
                           minimumIndicatorContrast, 0.05);
}

namespace {

// Sets one colour role of a widget from the palette around it, whenever that changes.
class RoleKeeper : public QObject {
public:
    using Rule = std::function<QColor(const QPalette& around, QPalette::ColorGroup group)>;

    // The widget is the parent, so the keeper is deleted with it and needs no other owner. The
    // rule is applied at once, not just at the next event.
    RoleKeeper(QWidget* widget, QPalette::ColorRole role, Rule rule)
        : QObject(widget), widget_(widget), role_(role), rule_(std::move(rule)) {
        widget->installEventFilter(this);
        apply();
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
            case QEvent::PaletteChange:
            // A new parent can bring another surrounding palette, as when a control is built first
            // and put into a layout later.
            case QEvent::ParentChange:
            case QEvent::Polish:
                apply();
                break;
            default:
                break;
        }
        // The event is only observed; the widget still handles it.
        return false;
    }

private:
    void apply() {
        if (applying_) {
            return;  // the palette set below announces itself again
        }
        applying_ = true;
        // The widget's own palette holds the colour set last time; the platform's is around it.
        const QWidget* parent = widget_->parentWidget();
        const QPalette around =
            parent != nullptr ? parent->palette() : QApplication::palette(widget_);
        QPalette palette = widget_->palette();
        bool changed = false;
        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            const QColor colour = rule_(around, group);
            // A role that is merely inherited is set even when its colour already matches, so that
            // it becomes the widget's own.
            if (palette.color(group, role_) != colour || !palette.isBrushSet(group, role_)) {
                palette.setColor(group, role_, colour);
                changed = true;
            }
        }
        if (changed) {
            widget_->setPalette(palette);
        }
        applying_ = false;
    }

    QWidget* widget_;
    QPalette::ColorRole role_;
    Rule rule_;
    bool applying_ = false;
};

}  // namespace

void keepPlaceholderReadable(QLineEdit* field) {
    new RoleKeeper(field, QPalette::PlaceholderText, readablePlaceholderColor);
}

void keepIndicatorReadable(QAbstractButton* box) {
    // The card colour is looked up inside the rule, so a switch between light and dark changes the
    // backdrop as well as the base.
    new RoleKeeper(box, QPalette::Base, [](const QPalette& around, QPalette::ColorGroup group) {
        const QColor card = BrandPalette::surfaceColors.resolved(BrandPalette::isDark(around));
        return readableIndicatorColor(around, group, card);
    });
}

}  // namespace spendlark
