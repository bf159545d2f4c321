/*
 * Draws and styles the pieces the pages share: the logo, the sidebar header, titled cards and
 * status capsules, with their fonts and text colours. Colours follow the light or dark appearance
 * in two ways: labels get a child object that rewrites their palette, while painted widgets look
 * the colour up as they paint and only need a repaint. Fonts are copied from the application font
 * when asked for, so the font families must be set before widgets are built. The mark and the card
 * install an accessibility factory that recognises the logo by its class and a card's title by its
 * object name and parent.
 */
#include "Spendlark/components/BrandComponents.h"

#include <algorithm>

#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include "Spendlark/components/StringTable.h"

namespace spendlark {

namespace {

// Keeps one widget's foreground in a brand colour across appearance changes. Setting the
// same palette again sends no further change event, so re-applying cannot loop.
class ForegroundFollower : public QObject {
public:
    // Parented to the widget it watches, so it is deleted with it and widget_ cannot outlive its
    // target.
    ForegroundFollower(QWidget* widget, const BrandColor& color)
        : QObject(widget), widget_(widget), color_(color) {
        apply();
    }

    void setColor(const BrandColor& color) {
        color_ = color;
        apply();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == widget_ && BrandPalette::isAppearanceChange(event->type())) {
            apply();
        }
        // Never consumes the event: the widget still has to handle the change itself.
        return false;
    }

private:
    void apply() {
        const QColor color = color_.current();
        QPalette palette = widget_->palette();
        if (palette.color(QPalette::WindowText) == color &&
            palette.color(QPalette::Text) == color) {
            return;
        }
        // The disabled and inactive groups get the same colour, so the text does not turn to the
        // style's grey when the widget is disabled or its window loses focus.
        for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            palette.setColor(group, QPalette::WindowText, color);
            palette.setColor(group, QPalette::Text, color);
        }
        widget_->setPalette(palette);
    }

    QWidget* widget_;
    BrandColor color_;
};

// The mark is decoration: assistive technology is told it is invisible and skips it.
class DecorativeAccessible : public QAccessibleWidget {
public:
    explicit DecorativeAccessible(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::Graphic) {}
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.invisible = true;
        return state;
    }
    QString text(QAccessible::Text) const override { return {}; }
};

// A card's title is a heading for assistive technology, not plain static text.
class HeadingAccessible : public QAccessibleWidget {
public:
    explicit HeadingAccessible(QLabel* label)
        : QAccessibleWidget(label, QAccessible::Heading), label_(label) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) {
            // An explicit accessible name wins; without one the visible title is read.
            return label_->accessibleName().isEmpty() ? label_->text() : label_->accessibleName();
        }
        return QAccessibleWidget::text(t);
    }

private:
    QLabel* label_;
};

const char* const sectionTitleName = "sectionTitle";

QAccessibleInterface* brandFactory(const QString&, QObject* object) {
    if (auto* mark = qobject_cast<BrandMark*>(object)) {
        return new DecorativeAccessible(mark);
    }
    // The object name alone could occur elsewhere, so the label must also be a direct child of a
    // BillingSection. A title moved into a nested widget would lose its heading role.
    if (auto* label = qobject_cast<QLabel*>(object);
        label != nullptr && label->objectName() == QLatin1String(sectionTitleName) &&
        qobject_cast<BillingSection*>(label->parentWidget()) != nullptr) {
        return new HeadingAccessible(label);
    }
    return nullptr;
}

void installBrandAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(brandFactory);
        return true;
    }();
    (void)installed;
}

QSvgRenderer* brandImage() {
    // Loaded once; a missing resource leaves an invalid renderer that draws nothing.
    static QSvgRenderer* renderer =
        new QSvgRenderer(QStringLiteral(":/images/BrandMark.svg"), QCoreApplication::instance());
    return renderer;
}

}  // namespace

QWidget* applyBrandForeground(QWidget* widget, const BrandColor& color) {
    // A second call changes the colour of the first follower rather than adding one.
    for (QObject* child : widget->children()) {
        // ForegroundFollower has no Q_OBJECT, so qobject_cast cannot find it; dynamic_cast can.
        if (auto* follower = dynamic_cast<ForegroundFollower*>(child)) {
            follower->setColor(color);
            return widget;
        }
    }
    widget->installEventFilter(new ForegroundFollower(widget, color));
    return widget;
}

QWidget* applySecondaryTextStyle(QWidget* widget) {
    widget->setFont(systemFont(13));
    return applyBrandForeground(widget, BrandPalette::secondaryTextColors);
}

QStringList applicationFontFamilies() {
    return {QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans CJK SC"),
            QStringLiteral("WenQuanYi Micro Hei")};
}

void applyApplicationFonts() {
    QFont font = QApplication::font();
    // Only the families are replaced; size and the other attributes of the platform's font stay.
    font.setFamilies(applicationFontFamilies());
    QApplication::setFont(font);
}

namespace {

// Whether the CJK family that Chinese text falls back to has a bold face of its own.
bool cjkFamilyHasBold() {
    // Worked out once, on the first request for a semibold font, and kept for the life of the
    // process.
    static const bool hasBold = [] {
        const QStringList families = applicationFontFamilies();
        // Starts at 1 because entry 0 is the Latin family. The first CJK family that is installed
        // decides alone, as it is the one text falls back to; later entries are not looked at.
        for (qsizetype i = 1; i < families.size(); ++i) {
            if (!QFontDatabase::hasFamily(families[i])) {
                continue;
            }
            return QFontDatabase::bold(families[i], QStringLiteral("Bold")) ||
                   QFontDatabase::weight(families[i], QStringLiteral("Bold")) >= QFont::Bold;
        }
        // With none of the listed CJK families installed there is nothing to compensate for, so
        // weights are left as requested.
        return true;
    }();
    return hasBold;
}

}  // namespace

QFont systemFont(qreal pointSize, QFont::Weight weight) {
    QFont font = QApplication::font();
    // setPixelSize needs a value above zero; a size of 0.3 would round to 0 and is raised to 1.
    font.setPixelSize(std::max(1, qRound(pointSize)));
    // A one-weight CJK face is emboldened only for bold requests; semibold would stay regular.
    if (weight >= QFont::DemiBold && weight < QFont::Bold && !cjkFamilyHasBold()) {
        // The weight belongs to the whole font, so Latin text in it turns bold as well. Medium, as
        // StatusPill uses, lies below the range and is left alone.
        weight = QFont::Bold;
    }
    font.setWeight(weight);
    return font;
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Set before the text, so that markup in it is never interpreted, not even for the first
    // layout.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QLabel* secondaryNote(const QString& text, QWidget* parent) {
    QLabel* label = secondaryTextStyle(plainLabel(text, parent));
    // Wrapping lets the label grow in height instead of cutting the text at the edge.
    label->setWordWrap(true);
    return label;
}

QVBoxLayout* stackOf(QWidget* widget, int spacing) {
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// BrandMark

BrandMark::BrandMark(qreal markSize, QWidget* parent) : QWidget(parent), markSize_(markSize) {
    installBrandAccessibility();
    // Rounded up so that a fractional mark is not clipped: 40.5 gets a widget 41 pixels wide.
    const int side = qCeil(markSize);
    setFixedSize(side, side);
}

QSize BrandMark::sizeHint() const {
    return QSize(qCeil(markSize_), qCeil(markSize_));
}

// A 200 by 100 image in a 40 by 40 square becomes 40 by 20, its top 10 below the square's. An
// empty image or empty bounds gives a zero-sized rectangle at the centre, which avoids scaling
// from a zero size.
QRectF BrandMark::fittedRect(QSizeF imageSize, const QRectF& bounds) {
    if (imageSize.isEmpty() || bounds.isEmpty()) {
        return QRectF(bounds.center(), QSizeF(0, 0));
    }
    const QSizeF fitted = imageSize.scaled(bounds.size(), Qt::KeepAspectRatio);
    QRectF rect(QPointF(0, 0), fitted);
    rect.moveCenter(bounds.center());
    return rect;
}

void BrandMark::paint(QPainter& painter, const QRectF& bounds) {
    QSvgRenderer* renderer = brandImage();
    if (!renderer->isValid()) {
        return;
    }
    // The painter belongs to the caller, so the render hints set here must not leak into its later
    // drawing.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    renderer->render(&painter, fittedRect(renderer->viewBoxF().size(), bounds));
    painter.restore();
}

void BrandMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRectF square(0, 0, markSize_, markSize_);
    // Centres the exact size in the rounded-up widget: for a mark of 40.5 in 41 pixels the shift
    // is 20.5 - 20.25 = 0.25 each way.
    paint(painter, square.translated(QRectF(rect()).center() - square.center()));
}

// BrandHeader

BrandHeader::BrandHeader(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    // The mark keeps its fixed size with stretch 0; the texts, added with stretch 1, take the rest
    // of the row.
    row->addWidget(new BrandMark(44), 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* title = plainLabel(tableString("Spendlark"));
    title->setFont(systemFont(16, QFont::DemiBold));
    applyBrandForeground(title, BrandPalette::primaryTextColors);
    QLabel* subtitle = plainLabel(tableString("for Cloudflare®"));
    subtitle->setFont(systemFont(12));
    // The sidebar leaves the texts about 130 px: the Chinese subtitle breaks instead of
    // being cut at the right edge.
    subtitle->setWordWrap(true);
    applyBrandForeground(subtitle, BrandPalette::secondaryTextColors);
    // Centred by stretches, not by alignment: an aligned layout gets its size hint's
    // height, which leaves no room for the subtitle's second line.
    texts->addStretch(1);
    texts->addWidget(title);
    texts->addWidget(subtitle);
    texts->addStretch(1);
    row->addLayout(texts, 1);

    // One accessible element made of the two texts; the mark itself says nothing.
    setAccessibleName(title->text() + QLatin1Char(' ') + subtitle->text());
}

// BillingSection

BillingSection::BillingSection(const QString& title, std::optional<QString> subtitle,
                               QWidget* content, QWidget* parent)
    : QWidget(parent), layout_(new QVBoxLayout(this)) {
    installBrandAccessibility();
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    layout_->setContentsMargins(24, 24, 24, 24);
    layout_->setSpacing(16);

    auto* header = new QVBoxLayout;
    header->setSpacing(4);
    // Named before its text is set: setting the text may already ask for (and keep) the
    // label's accessible interface, which must be the heading's.
    auto* titleLabel = new QLabel(this);
    titleLabel->setObjectName(QLatin1String(sectionTitleName));
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setText(title);
    titleLabel->setWordWrap(true);
    titleLabel->setFont(systemFont(17, QFont::DemiBold));
    titleLabel->setAccessibleName(title);
    applyBrandForeground(titleLabel, BrandPalette::primaryTextColors);
    header->addWidget(titleLabel);
    if (subtitle) {
        QLabel* subtitleLabel = plainLabel(*subtitle);
        subtitleLabel->setObjectName(QStringLiteral("sectionSubtitle"));
        subtitleLabel->setWordWrap(true);
        subtitleLabel->setFont(systemFont(13));
        // An empty subtitle still takes its line: the height a one-letter text gets.
        if (subtitle->isEmpty()) {
            subtitleLabel->setText(QStringLiteral("M"));
            subtitleLabel->setMinimumHeight(subtitleLabel->sizeHint().height());
            subtitleLabel->setText(QString());
        }
        applyBrandForeground(subtitleLabel, BrandPalette::secondaryTextColors);
        header->addWidget(subtitleLabel);
    }
    layout_->addLayout(header);
    setContent(content);
}

// Null is accepted and leaves the card with its header only. The old content is deleted at once,
// not later, so pointers to it are dead after the call, and it must not be called from a signal
// handler of that content.
void BillingSection::setContent(QWidget* content) {
    if (content_ != nullptr) {
        layout_->removeWidget(content_);
        delete content_;
    }
    content_ = content;
    if (content_ == nullptr) {
        return;
    }
    // Content that cannot grow sits at the leading edge instead of the middle.
    const bool grows = content_->sizePolicy().horizontalPolicy() & QSizePolicy::GrowFlag;
    // An empty alignment lets the widget fill the card's width; AlignLeft holds it to its size
    // hint. Fixed and Maximum policies lack the grow flag and so take the second path.
    layout_->addWidget(content_, 0, grows ? Qt::Alignment() : Qt::AlignLeft);
}

void BillingSection::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The outline is stroked inside the bounds: inset by half the line width.
    const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(BrandPalette::border(), 1));
    painter.setBrush(BrandPalette::surface());
    painter.drawRoundedRect(bounds, 12, 12);
}

void BillingSection::changeEvent(QEvent* event) {
    if (BrandPalette::isAppearanceChange(event->type())) {
        // The card's own colours are read in paintEvent, so a repaint is enough. The title and
        // subtitle are recoloured by their followers.
        update();
    }
    QWidget::changeEvent(event);
}

// StatusPill

const BrandColor& toneColors(StatusTone tone) {
    // No default label, so a compiler that checks switches over enums can point out a tone added
    // later. Neutral leaves the switch and shares the secondary text colour.
    switch (tone) {
        case StatusTone::success:
            return BrandPalette::successColors;
        case StatusTone::warning:
            return BrandPalette::warningColors;
        case StatusTone::danger:
            return BrandPalette::dangerColors;
        case StatusTone::neutral:
            break;
    }
    return BrandPalette::secondaryTextColors;
}

StatusPill::StatusPill(const QString& text, StatusTone tone, QWidget* parent)
    : QWidget(parent), text_(text), tone_(tone) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The text is only painted, so without this name assistive technology would have nothing to
    // read.
    setAccessibleName(text);
}

// Hides QWidget::font(): measuring and drawing both use this font, and a font set on the widget
// does not change the pill.
QFont StatusPill::font() {
    return systemFont(11, QFont::Medium);
}

QSize StatusPill::sizeHint() const {
    const QFontMetrics metrics(font());
    // The extra 16 and 6 are the insets paint() takes off, 8 on each side and 3 above and below.
    // Text 40 wide and 14 high gives a pill of 56 by 20, which leaves exactly 40 by 14 for the
    // text. Change both places together.
    return QSize(metrics.horizontalAdvance(text_) + 16, metrics.height() + 6);
}

void StatusPill::paint(QPainter& painter, const QRectF& bounds, const QString& text,
                       StatusTone tone) {
    // Looked up at each paint, so changeEvent only has to ask for a repaint.
    const QColor color = toneColors(tone).current();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF capsule = bounds.adjusted(0.5, 0.5, -0.5, -0.5);
    // Half the height makes the ends full half circles: a pill 20 high has a capsule of 19 and a
    // radius of 9.5.
    const qreal radius = capsule.height() / 2;
    QColor fill = color;
    // Fill and outline are the tone's colour at 10% and 35% opacity, so the background shows
    // through.
    fill.setAlphaF(0.1f);
    QColor outline = color;
    outline.setAlphaF(0.35f);
    painter.setPen(QPen(outline, 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(capsule, radius, radius);
    // The pen still holds the faint outline colour; the text needs the full one.
    painter.setPen(color);
    painter.setFont(font());
    painter.drawText(bounds.adjusted(8, 3, -8, -3), Qt::AlignCenter | Qt::TextSingleLine, text);
    painter.restore();
}

void StatusPill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(rect()), text_, tone_);
}

void StatusPill::changeEvent(QEvent* event) {
    if (BrandPalette::isAppearanceChange(event->type())) {
        update();
    }
    QWidget::changeEvent(event);
}

}  // namespace spendlark
