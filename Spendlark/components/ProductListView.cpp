/*
 * Draws the products list and decides how tall each line and the whole list are. The delegate
 * works out one geometry per product line, and measuring, painting and clicking all use it, so
 * they must change together. The view keeps line heights for a few widths: the first lines are
 * measured exactly, later ones are estimated and then corrected when they are painted or scrolled
 * to. Any change of rows, fonts or language drops those heights. Inside a scroll area the list
 * grows no taller than the visible page, scrolls its own lines beyond that and hands the wheel on
 * at its ends.
 */
#include "Spendlark/components/ProductListView.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QTextLayout>
#include <QWheelEvent>

#include "Spendlark/base/Localization.h"
#include "Spendlark/components/BrandComponents.h"
#include "Spendlark/components/BrandPalette.h"
#include "Spendlark/components/ProductDetails.h"
#include "Spendlark/components/ProductListModel.h"
#include "Spendlark/components/UsageTrendChart.h"

namespace spendlark {

namespace {

constexpr int rowPadding = 8;
constexpr int columnSpacing = 16;
constexpr int titleSpacing = 8;
constexpr int leftSpacing = 6;
constexpr int sectionSpacing = 14;
constexpr int familySpacing = 12;
constexpr int disclosedSpacing = 6;
constexpr int arrowBox = 10;
constexpr int arrowGap = 4;
constexpr int togglePadding = 4;
constexpr int detailsSpacing = 4;
constexpr int trendNoteSpacing = 3;
// Layouts ask for the height at more than one width, and each kept width holds a figure for every
// line, so the number kept is limited.
constexpr int maxHeightsKept = 3;
// More lines than a first screen shows, however tall: the lines after them are estimated.
constexpr int measuredLead = 100;
// The list's tallest height outside a page, and never less than this inside one.
constexpr int defaultTallest = 720;
constexpr int minimumTallest = 240;

// The desktop's counterparts of the platform text styles the card is drawn in.
struct Fonts {
    QFont body = systemFont(13);
    QFont name = systemFont(13, QFont::Medium);
    QFont caption = systemFont(10);
    QFont headline = systemFont(13, QFont::DemiBold);
    QFont family = systemFont(11, QFont::DemiBold);
    QFontMetrics bodyMetrics{body};
    QFontMetrics nameMetrics{name};
    QFontMetrics captionMetrics{caption};
    QFontMetrics headlineMetrics{headline};
    QFontMetrics familyMetrics{family};
};

const Fonts& fonts() {
    // Fonts follow the language (the CJK family comes first for Chinese): made again when the
    // application's font changes.
    static std::optional<Fonts> cached;
    static QFont basis;
    // A default QFont is the application's font, so comparing it with the stored one notices a
    // change. The objects are rebuilt in place, so a reference taken earlier sees the new fonts.
    if (!cached || basis != QFont()) {
        cached.emplace();
        basis = QFont();
    }
    return *cached;
}

ProductLineKind kindOf(const QModelIndex& index) {
    return static_cast<ProductLineKind>(index.data(ProductListModel::KindRole).toInt());
}

// Texts are laid out with the fonts that really draw them: a CJK face or the one that covers
// the isolate marks is taller than the body font, and a box from the body font's metrics
// would cut it.
struct LaidText {
    // A QTextLayout cannot be copied, which is why callers create this struct and layOut fills it
    // by reference.
    QTextLayout layout;
    int width = 0;   // the widest line
    int height = 0;  // all lines
};

enum class Wrap { none, words, anywhere };

// Lays the text out at a width; without wrapping, on one line whatever its length.
void layOut(LaidText& laid, const QString& text, const QFont& font, int width, Wrap wrap,
            Qt::Alignment alignment = Qt::AlignLeft) {
    laid.layout.setText(text);
    laid.layout.setFont(font);
    QTextOption option(alignment & Qt::AlignHorizontal_Mask);
    option.setWrapMode(wrap == Wrap::none       ? QTextOption::NoWrap
                       : wrap == Wrap::anywhere ? QTextOption::WrapAtWordBoundaryOrAnywhere
                                                : QTextOption::WordWrap);
    laid.layout.setTextOption(option);
    laid.layout.beginLayout();
    qreal height = 0;
    qreal widest = 0;
    for (QTextLine line = laid.layout.createLine(); line.isValid();
         line = laid.layout.createLine()) {
        // A width of zero or less is raised to 1, so a very narrow list still produces lines. Each
        // line is placed below the sum of the heights before it.
        line.setLineWidth(std::max(width, 1));
        line.setPosition(QPointF(0, height));
        height += line.height();
        widest = std::max(widest, line.naturalTextWidth());
    }
    laid.layout.endLayout();
    // Both sizes are rounded up, since a box rounded down could be a fraction of a pixel too small
    // for its own text.
    laid.width = static_cast<int>(std::ceil(widest));
    laid.height = static_cast<int>(std::ceil(height));
}

int textHeight(const QString& text, const QFont& font, int width, Wrap wrap) {
    LaidText laid;
    layOut(laid, text, font, width, wrap);
    return laid.height;
}

QSize oneLineSize(const QString& text, const QFont& font) {
    LaidText laid;
    // About a million pixels, wide enough that the width never limits the text and the natural
    // size comes back.
    layOut(laid, text, font, 1 << 20, Wrap::none);
    return {laid.width, laid.height};
}

// Draws the text from its own layout, so no line is cut at the top or bottom. A text kept to
// one line is cut at the box's sides only; it sits centred in a taller box when asked.
void drawText(QPainter* painter, const QString& text, const QFont& font, const QRect& box,
              Qt::Alignment alignment, Wrap wrap = Wrap::none) {
    LaidText laid;
    // The alignment goes into the layout, which places the text within the box's width; only
    // vertical centring is left to do here.
    layOut(laid, text, font, box.width(), wrap, alignment);
    int top = box.top();
    if ((alignment & Qt::AlignVCenter) != 0 && laid.height < box.height()) {
        top += (box.height() - laid.height) / 2;
    }
    painter->save();
    if (wrap == Wrap::none) {
        // The clip reaches one text height above and below the text, so just the sides cut. A text
        // 15 high at top 100 is clipped from 85 to 130. Intersecting keeps a clip the painter
        // already has.
        painter->setClipRect(QRect(box.left(), top - laid.height, box.width(), 3 * laid.height),
                             Qt::IntersectClip);
    }
    laid.layout.draw(painter, QPointF(box.left(), top));
    painter->restore();
}

// The widest any share text can be: "100.0%" in the user's locale, every digit as wide as the
// widest digit of the font.
QString widestShareText(const QFontMetrics& metrics) {
    QString text = shareText(1.0);
    QChar widest = QLatin1Char('0');
    for (char digit = '0'; digit <= '9'; ++digit) {
        if (metrics.horizontalAdvance(QLatin1Char(digit)) > metrics.horizontalAdvance(widest)) {
            widest = QLatin1Char(digit);
        }
    }
    // Only digits are replaced, so the locale's separator and percent sign keep their real widths.
    // If 4 were the widest digit, "100.0%" would be measured as "444.4%".
    for (QChar& c : text) {
        if (c.isDigit()) {
            c = widest;
        }
    }
    return text;
}

// Fills a triangle around the box's centre: pointing down when expanded, pointing right when
// collapsed. With r at 3.5 it spans 7 pixels along its base and so stays within the 10-pixel arrow
// box.
void drawArrow(QPainter* painter, const QRect& box, bool expanded, const QColor& color) {
    const QPointF c = QRectF(box).center();
    const qreal r = 3.5;
    QPainterPath path;
    if (expanded) {
        path.moveTo(c.x() - r, c.y() - r / 2);
        path.lineTo(c.x() + r, c.y() - r / 2);
        path.lineTo(c.x(), c.y() + r * 0.8);
    } else {
        path.moveTo(c.x() - r / 2, c.y() - r);
        path.lineTo(c.x() + r * 0.8, c.y());
        path.lineTo(c.x() - r / 2, c.y() + r);
    }
    path.closeSubpath();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(color);
    painter->drawPath(path);
    painter->restore();
}

// A disclosure label: the arrow, then the text.
QRect toggleBox(const QString& text, const QFont& font, QPoint at) {
    const QSize size = oneLineSize(text, font);
    // A label measuring 50 by 13 gives a box of 69 by 21: 10 for the arrow, 4 for the gap, 50 for
    // the text, 1 to spare and 4 at the end, with 4 above and below.
    return QRect(at, QSize(arrowBox + arrowGap + size.width() + 1 + togglePadding,
                           size.height() + 2 * togglePadding));
}

void paintToggle(QPainter* painter, const QRect& box, const QString& text, const QFont& font,
                 bool expanded, bool focused) {
    const QColor color = BrandPalette::primaryTextColor();
    drawArrow(painter, QRect(box.left(), box.top(), arrowBox, box.height()), expanded, color);
    painter->setPen(color);
    drawText(painter, text, font, box.adjusted(arrowBox + arrowGap, 0, 0, 0),
             Qt::AlignLeft | Qt::AlignVCenter);
    if (focused) {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(QPen(BrandPalette::accent(), 1.5));
        painter->setBrush(Qt::NoBrush);
        // The ring goes 2.5 pixels beyond the box at the sides but stays half a pixel inside it at
        // top and bottom, so it keeps to the label's own height.
        painter->drawRoundedRect(QRectF(box).adjusted(-2.5, 0.5, 2.5, -0.5), 4, 4);
        painter->restore();
    }
}

// Relies on the delegate having the view as its parent, which the view's constructor arranges.
// With another parent the result is null, and sizeHint then measures directly.
ProductListView* viewOf(const QObject* delegate) {
    return qobject_cast<ProductListView*>(delegate->parent());
}

}  // namespace

void paintUsageShareBar(QPainter& painter, const QRectF& track, double value) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const qreal radius = track.height() / 2;
    painter.setBrush(BrandPalette::border());
    painter.drawRoundedRect(track, radius, radius);
    // The value is used as given, so the caller keeps it between 0 and 1: a track 200 wide at 0.25
    // is filled for 50. Zero or less draws the track alone.
    const qreal width = track.width() * value;
    if (width > 0) {
        painter.setBrush(BrandPalette::brandOrange());
        painter.drawRoundedRect(QRectF(track.left(), track.top(), width, track.height()), radius,
                                radius);
    }
    painter.restore();
}

// ProductRowDelegate

struct ProductRowDelegate::ProductGeometry {
    QRect name;
    QRect amount;
    QRect bar;
    QRect shareText;
    QRect note;
    QRect toggle;
    QRect details;
    QRect trend;
    int height = 0;
};

// Gives the space above a line, which counts as part of that line's own height. Measuring,
// painting and hit testing each add it, so a line's content starts this far below its rectangle's
// top.
int ProductRowDelegate::gapAbove(const QModelIndex& index) const {
    if (index.row() == 0) {
        return 0;
    }
    const ProductLineKind kind = kindOf(index);
    if (kind == ProductLineKind::product) {
        return familySpacing;
    }
    const ProductLineKind previous = kindOf(index.siblingAtRow(index.row() - 1));
    if (kind == ProductLineKind::family && previous == ProductLineKind::zeroCostToggle) {
        return disclosedSpacing;  // the open group's content under its label
    }
    return sectionSpacing;
}

// Lays out a product line in two columns: name, amount, share or note, and toggle on the left, the
// trend on the right. Only the rectangle's left, top and width are read, so height queries can
// pass one of zero height. The rectangles come out in the same coordinates as the one passed in.
ProductRowDelegate::ProductGeometry ProductRowDelegate::productGeometry(const QModelIndex& index,
                                                                        const QRect& lineRect,
                                                                        bool estimate) const {
    const Fonts& f = fonts();
    ProductGeometry g;
    const int indent = index.data(ProductListModel::IndentRole).toInt();
    const int gap = gapAbove(index);
    const int x = lineRect.left() + indent;
    const int width = std::max(lineRect.width() - indent, 1);
    const int top = lineRect.top() + gap + rowPadding;
    // The trend column keeps its width and the left column takes what remains, but at least 40
    // pixels, so the columns overlap in a very narrow list rather than the left one vanishing.
    const int leftWidth = std::max(width - columnSpacing - trendColumnWidth, 40);

    // The name and the amount are laid out once per line: a layout asks for the list's height
    // at more than one width. An estimate lays out neither and has both on one line of the
    // body font, as nearly every line has; it is never taller than the line.
    TitleMeasure title{0, f.nameMetrics.height(), 0, f.bodyMetrics.height()};
    QString name;
    if (!estimate) {
        const auto row = static_cast<std::size_t>(index.row());
        if (titles_.size() <= row) {
            titles_.resize(row + 1);
        }
        TitleMeasure& measured = titles_[row];
        name = index.data(Qt::DisplayRole).toString();
        // A negative width marks a line not yet measured. The sizes do not depend on the list's
        // width, so they serve each width until the view has the measures forgotten.
        if (measured.nameWidth < 0) {
            const QSize nameSize = oneLineSize(name, f.name);
            const QSize amountSize =
                oneLineSize(index.data(ProductListModel::AmountRole).toString(), f.body);
            measured = {nameSize.width(), nameSize.height(), amountSize.width() + 1,
                        amountSize.height()};
        }
        title = measured;
    }
    // With a left column of 300 and an amount 60 wide, the name gets 300 - 8 - 60 = 232. A wider
    // name wraps and makes the title taller, while the amount keeps its full width.
    const int nameSpace = std::max(leftWidth - titleSpacing - title.amountWidth, 20);
    const int nameHeight = title.nameWidth <= nameSpace
                               ? title.nameHeight
                               : textHeight(name, f.name, nameSpace, Wrap::anywhere);
    const int titleHeight = std::max(nameHeight, title.amountHeight);
    // The name and the amount are each centred in the taller of the two, so an amount beside a
    // name of two lines sits at its middle.
    g.name = QRect(x, top + (titleHeight - nameHeight) / 2, nameSpace, nameHeight);
    g.amount =
        QRect(x + leftWidth - title.amountWidth, top + (titleHeight - title.amountHeight) / 2,
              title.amountWidth, title.amountHeight);
    int y = top + titleHeight;

    if (index.data(ProductListModel::ShareRole).isValid()) {
        y += leftSpacing;
        // The slot is as wide as the widest possible percentage and shared by the product lines,
        // so bars with the same indent and width end at the same place whatever their own
        // percentages are.
        if (shareSlot_.isEmpty()) {
            shareSlot_ = oneLineSize(widestShareText(f.captionMetrics), f.caption);
            shareSlot_.rwidth() += 1;
        }
        const int rowHeight = std::max(usageShareBarHeight, shareSlot_.height());
        const int slot = shareSlot_.width();
        // With a left column of 300 and a slot of 40, the bar is 252 wide and the percentage
        // starts 260 from the left, which leaves the 8 pixels of spacing between them.
        g.bar = QRect(x, y + (rowHeight - usageShareBarHeight) / 2,
                      std::max(leftWidth - titleSpacing - slot, 1), usageShareBarHeight);
        g.shareText = QRect(x + leftWidth - slot, y, slot, rowHeight);
        y += rowHeight;
    } else if (const QVariant note = index.data(ProductListModel::NoteRole); note.isValid()) {
        y += leftSpacing;
        const int noteHeight = estimate
                                   ? f.captionMetrics.height()
                                   : textHeight(note.toString(), f.caption, leftWidth, Wrap::none);
        g.note = QRect(x, y, leftWidth, noteHeight);
        y += noteHeight;
    }

    y += leftSpacing;
    // "Details" is measured once, not at every line and width.
    if (detailsToggle_.isEmpty()) {
        detailsToggle_ = toggleBox(localizedText("Details", "详情"), f.caption, QPoint()).size();
    }
    // The box is as large as the measured label and is placed at this line's position. The same
    // rectangle is painted and tested for clicks.
    g.toggle = QRect(QPoint(x, y), detailsToggle_);
    y += g.toggle.height();
    if (index.data(ProductListModel::ExpandedRole).toBool()) {
        y += disclosedSpacing;
        const QStringList texts = index.data(ProductListModel::ExpandedTextsRole).toStringList();
        const int textWidth = std::max(leftWidth - indentOfContent, 1);
        int height = 0;
        for (int i = 0; i < texts.size(); ++i) {
            // The first text holds service names, which may have no spaces and so may break
            // anywhere. Paint uses the same wrapping, width and spacing, and the texts would run
            // into the next line if the two differed.
            height +=
                (i > 0 ? detailsSpacing : 0) +
                textHeight(texts[i], f.body, textWidth, i == 0 ? Wrap::anywhere : Wrap::words);
        }
        g.details = QRect(x + indentOfContent, y, textWidth, height);
        y += height;
    }

    int trendHeight = estimate ? f.bodyMetrics.height()
                               : textHeight(index.data(ProductListModel::TrendTextRole).toString(),
                                            f.body, trendColumnWidth, Wrap::none);
    // A chart replaces the height of the dash, and a partial-trend note is added below the chart.
    // The note's role is invalid when the trend is complete, so no room is left for it then.
    if (index.data(ProductListModel::HasChartRole).toBool()) {
        trendHeight = UsageTrendChart::compactChartHeight;
        if (const QVariant note = index.data(ProductListModel::TrendTextRole); note.isValid()) {
            trendHeight += trendNoteSpacing + (estimate ? f.captionMetrics.height()
                                                        : textHeight(note.toString(), f.caption,
                                                                     trendColumnWidth, Wrap::none));
        }
    }
    g.trend = QRect(x + width - trendColumnWidth, top, trendColumnWidth, trendHeight);
    // The taller column decides. With a gap of 12, a left column of 70 and a trend of 50, the
    // height is 12 + 8 + 70 + 8 = 98.
    g.height = gap + rowPadding + std::max(y - top, trendHeight) + rowPadding;
    return g;
}

// Only product lines have a cheaper estimate, as their names and amounts are what make measuring
// costly. Other kinds are measured exactly even here.
int ProductRowDelegate::estimatedLineHeight(const QModelIndex& index, int width) const {
    if (kindOf(index) == ProductLineKind::product) {
        return productGeometry(index, QRect(0, 0, width, 0), true).height;
    }
    return lineHeight(index, width);
}

// Must add up to what paint draws for the same kind of line, with the same fonts, wrapping and
// spacing. If they differ, texts are cut or gaps open, since the view places the next line by this
// figure.
int ProductRowDelegate::lineHeight(const QModelIndex& index, int width) const {
    const Fonts& f = fonts();
    const int gap = gapAbove(index);
    const int indent = index.data(ProductListModel::IndentRole).toInt();
    const int textWidth = std::max(width - indent, 1);
    const QString text = index.data(Qt::DisplayRole).toString();
    switch (kindOf(index)) {
        case ProductLineKind::product:
            return productGeometry(index, QRect(0, 0, width, 0)).height;
        case ProductLineKind::note:
            return gap + textHeight(text, f.body, textWidth, Wrap::words);
        case ProductLineKind::captionNote:
        case ProductLineKind::shareExplanation:
            return gap + textHeight(text, f.caption, textWidth, Wrap::words);
        case ProductLineKind::currency:
            return gap + textHeight(text, f.headline, textWidth, Wrap::none);
        case ProductLineKind::family:
            return gap + textHeight(text, f.family, textWidth, Wrap::none);
        case ProductLineKind::zeroCostToggle:
            return gap + toggleBox(text, f.body, QPoint()).height();
        case ProductLineKind::subscriptionsTitle:
            // The 1 is the separating rule that paint fills at the top, followed by the spacing
            // before the title.
            return gap + 1 + sectionSpacing + textHeight(text, f.headline, textWidth, Wrap::none);
        case ProductLineKind::subscription: {
            int height = gap + toggleBox(text, f.body, QPoint()).height();
            if (index.data(ProductListModel::ExpandedRole).toBool()) {
                const QStringList texts =
                    index.data(ProductListModel::ExpandedTextsRole).toStringList();
                // Texts 0 to 3 are two rows of label and amount, and each row is as tall as the
                // taller of its two. Text 4, the period, follows in the caption font.
                for (int pair = 0; pair < 2; ++pair) {
                    height +=
                        disclosedSpacing +
                        std::max(
                            textHeight(texts.value(2 * pair), f.body, textWidth, Wrap::none),
                            textHeight(texts.value(2 * pair + 1), f.body, textWidth, Wrap::none));
                }
                height +=
                    disclosedSpacing + textHeight(texts.value(4), f.caption, textWidth, Wrap::none);
            }
            return height;
        }
    }
    return gap;
}

QRect ProductRowDelegate::shareBarRect(const QModelIndex& index, const QRect& lineRect) const {
    if (kindOf(index) != ProductLineKind::product) {
        return {};
    }
    return productGeometry(index, lineRect).bar;
}

// Gives the part of a line that reacts to a click, and the place where its label is painted. Lines
// that cannot open return an empty rectangle, which contains no point.
QRect ProductRowDelegate::toggleRect(const QModelIndex& index, const QRect& lineRect) const {
    const Fonts& f = fonts();
    const QPoint at(lineRect.left() + index.data(ProductListModel::IndentRole).toInt(),
                    lineRect.top() + gapAbove(index));
    switch (kindOf(index)) {
        case ProductLineKind::product:
            return productGeometry(index, lineRect).toggle;
        case ProductLineKind::zeroCostToggle:
        case ProductLineKind::subscription:
            // A long name is cut at the line's right edge, so neither the label nor the focus ring
            // runs out of the list.
            return toggleBox(index.data(Qt::DisplayRole).toString(), f.body, at)
                .intersected(QRect(at, QSize(lineRect.right() - at.x() + 1, 1 << 20)));
        default:
            return {};
    }
}

QSize ProductRowDelegate::sizeHint(const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
    if (const ProductListView* view = viewOf(this)) {
        // The height comes from the view's kept figures, which may still be an estimate. Measuring
        // here instead would lay out the texts of the whole list at each relayout.
        return {view->contentsRect().width(), view->lineHeight(index.row())};
    }
    return {option.rect.width(), lineHeight(index, option.rect.width())};
}

void ProductRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
    const Fonts& f = fonts();
    painter->save();
    const QRect line = option.rect;
    const int gap = gapAbove(index);
    const int indent = index.data(ProductListModel::IndentRole).toInt();
    // The gap and the indent are taken off once here. The toggle and product geometry start from
    // the full line instead, because they add both themselves.
    const QRect content = line.adjusted(indent, gap, 0, 0);
    const QString text = index.data(Qt::DisplayRole).toString();
    const bool focused = (option.state & QStyle::State_HasFocus) != 0;
    const bool expanded = index.data(ProductListModel::ExpandedRole).toBool();
    const QColor primary = BrandPalette::primaryTextColor();
    const QColor secondary = BrandPalette::secondaryTextColor();
    const Qt::Alignment topLeft = Qt::AlignLeft | Qt::AlignTop;

    switch (kindOf(index)) {
        case ProductLineKind::note:
            painter->setPen(secondary);
            drawText(painter, text, f.body, content, topLeft, Wrap::words);
            break;
        case ProductLineKind::captionNote:
        case ProductLineKind::shareExplanation:
            painter->setPen(secondary);
            drawText(painter, text, f.caption, content, topLeft, Wrap::words);
            break;
        case ProductLineKind::currency:
            painter->setPen(primary);
            drawText(painter, text, f.headline, content, topLeft);
            break;
        case ProductLineKind::family:
            painter->setPen(primary);
            drawText(painter, text, f.family, content, topLeft);
            break;
        case ProductLineKind::subscriptionsTitle:
            painter->fillRect(QRect(content.left(), content.top(), content.width(), 1),
                              BrandPalette::border());
            painter->setPen(primary);
            drawText(painter, text, f.headline, content.adjusted(0, 1 + sectionSpacing, 0, 0),
                     topLeft);
            break;
        case ProductLineKind::zeroCostToggle:
            paintToggle(painter, toggleRect(index, line), text, f.body, expanded, focused);
            break;
        case ProductLineKind::subscription: {
            const QRect toggle = toggleRect(index, line);
            paintToggle(painter, toggle, text, f.body, expanded, focused);
            if (!expanded) {
                break;
            }
            const QStringList texts =
                index.data(ProductListModel::ExpandedTextsRole).toStringList();
            const int x = content.left() + indentOfContent;
            const int width = content.right() - x;
            // The position of the first pair must match lineHeight: the toggle's end, then the
            // spacing, with the same spacing again after each row.
            int y = toggle.bottom() + 1 + disclosedSpacing;
            painter->setPen(primary);
            for (int pair = 0; pair < 2; ++pair) {
                const QString& label = texts.value(2 * pair);
                const QString& amount = texts.value(2 * pair + 1);
                const int height = std::max(textHeight(label, f.body, width, Wrap::none),
                                            textHeight(amount, f.body, width, Wrap::none));
                const QRect box(x, y, width, height);
                drawText(painter, label, f.body, box, Qt::AlignLeft | Qt::AlignVCenter);
                drawText(painter, amount, f.body, box, Qt::AlignRight | Qt::AlignVCenter);
                y += height + disclosedSpacing;
            }
            drawText(painter, texts.value(4), f.caption, QRect(x, y, width, line.bottom() - y),
                     topLeft);
            break;
        }
        case ProductLineKind::product: {
            const ProductGeometry g = productGeometry(index, line);
            painter->setPen(primary);
            drawText(painter, text, f.name, g.name, topLeft, Wrap::anywhere);
            drawText(painter, index.data(ProductListModel::AmountRole).toString(), f.body, g.amount,
                     Qt::AlignRight | Qt::AlignVCenter);
            // The geometry leaves the bar null when there is no share and the note null when there
            // is none, so these tests choose what to draw without asking the roles again.
            if (!g.bar.isNull()) {
                paintUsageShareBar(*painter, QRectF(g.bar),
                                   index.data(ProductListModel::ShareRole).toDouble());
                painter->setPen(secondary);
                drawText(painter, index.data(ProductListModel::ShareTextRole).toString(), f.caption,
                         g.shareText, Qt::AlignLeft | Qt::AlignVCenter);
            } else if (!g.note.isNull()) {
                painter->setPen(secondary);
                drawText(painter, index.data(ProductListModel::NoteRole).toString(), f.caption,
                         g.note, topLeft);
            }
            paintToggle(painter, g.toggle, localizedText("Details", "详情"), f.caption, expanded,
                        focused);
            if (expanded) {
                const QStringList texts =
                    index.data(ProductListModel::ExpandedTextsRole).toStringList();
                painter->setPen(secondary);
                int y = g.details.top();
                for (int i = 0; i < texts.size(); ++i) {
                    const Wrap wrap = i == 0 ? Wrap::anywhere : Wrap::words;
                    // The geometry holds only the height of all the texts together, so each is
                    // measured again to find where the next one starts.
                    const int height = textHeight(texts[i], f.body, g.details.width(), wrap);
                    drawText(painter, texts[i], f.body,
                             QRect(g.details.left(), y, g.details.width(), height), topLeft, wrap);
                    y += height + detailsSpacing;
                }
            }
            // The plot is reached through the model's own method and not a role. If the index came
            // from another model, the cast gives null and the trend text is drawn instead.
            const auto* model = qobject_cast<const ProductListModel*>(index.model());
            const QString trendText = index.data(ProductListModel::TrendTextRole).toString();
            if (model != nullptr && index.data(ProductListModel::HasChartRole).toBool()) {
                const QRect chart(g.trend.left(), g.trend.top(), g.trend.width(),
                                  UsageTrendChart::compactChartHeight);
                // Asking for the plot is what makes it be worked out, so this happens only for
                // lines that are really painted.
                if (const TrendPlot* plot = model->plot(index.row())) {
                    paintTrendPlot(*painter, QRectF(chart), *plot, true);
                } else {
                    // Points, but none inside the cycle.
                    painter->setPen(secondary);
                    drawText(painter,
                             localizedText("No observed trend points are available.",
                                           "暂无可用的趋势数据点。"),
                             f.caption, chart, topLeft, Wrap::words);
                }
                if (!trendText.isEmpty()) {
                    painter->setPen(BrandPalette::warningColor());
                    drawText(painter, trendText, f.caption,
                             g.trend.adjusted(0, chart.height() + trendNoteSpacing, 0, 0),
                             Qt::AlignRight | Qt::AlignTop);
                }
            } else {
                painter->setPen(secondary);
                drawText(painter, trendText, f.body, g.trend, Qt::AlignHCenter | Qt::AlignTop);
            }
            break;
        }
    }
    painter->restore();
}

// ProductListView

ProductListView::ProductListView(ProductListModel* model, QWidget* parent)
    : QListView(parent), model_(model) {
    delegate_ = new ProductRowDelegate(this);
    // Item views do not take ownership of a delegate, so it lives through its parent, the view.
    setItemDelegate(delegate_);
    setModel(model_);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollMode(ScrollPerPixel);
    setSelectionMode(NoSelection);
    setEditTriggers(NoEditTriggers);
    setUniformItemSizes(false);
    setResizeMode(Adjust);
    setLayoutMode(SinglePass);
    setFocusPolicy(Qt::StrongFocus);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Layouts call heightForWidth only when the policy says so. Without this the list would get a
    // height that ignores how its texts wrap.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAccessibleName(localizedText("Products", "产品明细"));

    // These connections come after setModel, so the base view has handled each signal before the
    // kept heights are dropped.
    connect(model_, &QAbstractItemModel::modelReset, this, &ProductListView::linesChanged);
    connect(model_, &QAbstractItemModel::rowsInserted, this, &ProductListView::linesChanged);
    connect(model_, &QAbstractItemModel::rowsRemoved, this, &ProductListView::linesChanged);
    connect(model_, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& from, const QModelIndex& to) {
                // An opened line: only its own height changes.
                for (Heights& kept : heights_) {
                    for (int row = from.row(); row <= to.row(); ++row) {
                        const int height = delegate_->lineHeight(model_->index(row), kept.width);
                        // The total moves by the difference, so it stays the sum of the lines: a
                        // line going from 60 to 95 adds 35. This is done for each kept width, and
                        // the other lines are not measured again.
                        kept.total += height - kept.lines[static_cast<std::size_t>(row)];
                        kept.lines[static_cast<std::size_t>(row)] = height;
                        kept.measured[static_cast<std::size_t>(row)] = 1;
                    }
                }
                updateGeometry();
                scheduleDelayedItemsLayout();
            });
}

// Both caches are tied to row numbers, and inserted or removed rows would leave them describing
// the wrong lines. The new heights are worked out when something next asks for them.
void ProductListView::linesChanged() {
    heights_.clear();
    delegate_->forgetMeasures();
    updateGeometry();
    scheduleDelayedItemsLayout();
}

// Returns the heights for a width, building them on the first request. The reference is good only
// until a call with a new width, which may erase or move entries; measuring lines changes them in
// place and keeps it valid.
const ProductListView::Heights& ProductListView::heightsAt(int width) const {
    for (const Heights& kept : heights_) {
        if (kept.width == width) {
            return kept;
        }
    }
    Heights measured;
    measured.width = width;
    const int rows = model_->rowCount();
    measured.lines.reserve(static_cast<std::size_t>(rows));
    measured.measured.reserve(static_cast<std::size_t>(rows));
    // Products past the first screens are estimated once per shape (what they draw besides
    // their names), read from their lines rather than the model's roles.
    std::map<std::array<bool, 6>, int> estimates;
    // Lines past the list's tallest height are never on screen with its first line; those that
    // come into view are measured as they are painted.
    const int tallest = tallestHeight();
    for (int row = 0; row < rows; ++row) {
        // Measuring a name takes its text's shaping: thousands of lines would hold the window.
        const bool exact = row < measuredLead && measured.total < tallest;
        const QModelIndex index = model_->index(row);
        int height = 0;
        if (exact) {
            height = delegate_->lineHeight(index, width);
        } else if (const ProductLine& line = model_->line(row);
                   line.kind == ProductLineKind::product) {
            // The flags cover what changes an estimate at one width. The gap above is not among
            // them, since products have the same one except in row 0, which is never estimated.
            const std::array<bool, 6> shape{line.inZeroGroup,  line.shareDrawn,
                                            line.negativeNote, line.chart,
                                            line.partialTrend, model_->isExpanded(row)};
            auto [known, added] = estimates.try_emplace(shape, 0);
            // Open details are estimated line by line, because their texts differ in length.
            // Closed products of the same shape share the first result.
            if (added || shape[5]) {
                known->second = delegate_->estimatedLineHeight(index, width);
            }
            height = known->second;
        } else {
            height = delegate_->estimatedLineHeight(index, width);
        }
        measured.lines.push_back(height);
        measured.measured.push_back(exact ? 1 : 0);
        measured.total += measured.lines.back();
    }
    // The entry built longest ago goes, even if its width was asked for most recently. It is
    // removed before the new one is added, so the returned reference is to the last entry.
    if (static_cast<int>(heights_.size()) >= maxHeightsKept) {
        heights_.erase(heights_.begin());
    }
    heights_.push_back(std::move(measured));
    return heights_.back();
}

// Replaces estimates by exact heights for the rows from first to last, at each kept width. The
// range may go beyond the list, as both ends are limited here. The result is true only if a height
// really changed, which tells the caller whether a relayout is needed.
bool ProductListView::measure(int first, int last) const {
    bool changed = false;
    for (Heights& kept : heights_) {
        const int end = std::min(last, static_cast<int>(kept.lines.size()) - 1);
        for (int row = std::max(first, 0); row <= end; ++row) {
            const auto at = static_cast<std::size_t>(row);
            if (kept.measured[at] != 0) {
                continue;
            }
            // Marked even when the estimate proves right, so the line is not measured again at the
            // next paint.
            kept.measured[at] = 1;
            const int height = delegate_->lineHeight(model_->index(row), kept.width);
            if (height != kept.lines[at]) {
                kept.total += height - kept.lines[at];
                kept.lines[at] = height;
                changed = true;
            }
        }
    }
    return changed;
}

bool ProductListView::measureAround(int row) const {
    // The line and a view's height of lines on either side: whatever part of them shows
    // with it keeps its place when painted.
    const Heights& heights = heightsAt(std::max(contentsRect().width(), 1));
    const int reach = std::max(viewport()->height(), 1);
    const int count = static_cast<int>(heights.lines.size());
    // Measuring corrects the entry that the reference above points to, so the loops below add up
    // real heights. With a view 300 high and lines of 90, four lines are measured on each side,
    // where there are that many.
    bool changed = measure(row, row);
    int first = row;
    for (int above = 0; first > 0 && above < reach;) {
        --first;
        // The call stands before the "or", so it runs even when a change has already been found;
        // the other way round the remaining lines would stay estimates.
        changed = measure(first, first) || changed;
        above += heights.lines[static_cast<std::size_t>(first)];
    }
    int last = row;
    for (int below = 0; last + 1 < count && below < reach;) {
        ++last;
        changed = measure(last, last) || changed;
        below += heights.lines[static_cast<std::size_t>(last)];
    }
    return changed;
}

// Gives the kept height at the current content width, exact or estimated, and 0 for a row out of
// range.
int ProductListView::lineHeight(int row) const {
    const Heights& heights = heightsAt(std::max(contentsRect().width(), 1));
    return row >= 0 && row < static_cast<int>(heights.lines.size())
               ? heights.lines[static_cast<std::size_t>(row)]
               : 0;
}

QScrollArea* ProductListView::page() const {
    for (QWidget* ancestor = parentWidget(); ancestor != nullptr;
         ancestor = ancestor->parentWidget()) {
        // The nearest scroll area around the list counts, and only one with a widget set, because
        // scrollTo maps positions into that widget.
        if (auto* area = qobject_cast<QScrollArea*>(ancestor); area && area->widget()) {
            return area;
        }
    }
    return nullptr;
}

int ProductListView::tallestHeight() const {
    // As tall as the page shows at once: a longer list scrolls its own lines there.
    const QScrollArea* area = page();
    return std::max(area != nullptr ? area->viewport()->height() : defaultTallest, minimumTallest);
}

// A short list asks for its full height and a long one for no more than the page shows. The total
// may contain estimates, so callers that correct lines follow up with updateGeometry.
int ProductListView::heightForWidth(int width) const {
    return std::min(heightsAt(std::max(width, 1)).total, tallestHeight());
}

QSize ProductListView::sizeHint() const {
    // Before the first layout the width says little, so anything up to 100 pixels is replaced by
    // 600. Wrapping at a tiny width would ask for far too much height.
    const int width = this->width() > 100 ? this->width() : 600;
    return {width, heightForWidth(width)};
}

QSize ProductListView::minimumSizeHint() const {
    // The trend column, its spacing and room for a name and an amount.
    return {ProductRowDelegate::trendColumnWidth + columnSpacing + 64, 0};
}

// Walks from a row in the direction of step, 1 or -1, to the first line that can be focused. It
// gives -1 if there is none, and also for an empty list, where the start is already out of range.
int ProductListView::focusableLine(int row, int step) const {
    const int rows = model_->rowCount();
    for (; row >= 0 && row < rows; row += step) {
        if (model_->flags(model_->index(row)) & Qt::ItemIsEnabled) {
            return row;
        }
    }
    return -1;
}

QModelIndex ProductListView::moveCursor(CursorAction cursorAction,
                                        Qt::KeyboardModifiers modifiers) {
    // The list begins with headings and may end with a note, which take no focus: the first
    // and last lines are no place for the keyboard's line.
    if (cursorAction == MoveHome || cursorAction == MoveEnd) {
        const int row = cursorAction == MoveHome ? focusableLine(0, 1)
                                                 : focusableLine(model_->rowCount() - 1, -1);
        return row >= 0 ? model_->index(row) : QModelIndex();
    }
    return QListView::moveCursor(cursorAction, modifiers);
}

void ProductListView::scrollTo(const QModelIndex& index, ScrollHint hint) {
    // The base class scrolls by the positions of the last layout, so estimates near the target
    // have to be corrected and laid out at once. A delayed layout would move the line after the
    // scroll.
    if (index.isValid() && measureAround(index.row())) {
        updateGeometry();
        doItemsLayout();
    }
    // No key reaches the headings above the first line that takes focus, nor a note below the
    // last: the list shows them with that line where they fit.
    QModelIndex edge;
    if (index.isValid() && hint == EnsureVisible) {
        const int rows = model_->rowCount();
        // If one line is both the first and the last that can take focus, the start of the list is
        // chosen as the edge.
        if (index.row() == focusableLine(0, 1)) {
            edge = model_->index(0);
        } else if (index.row() == focusableLine(rows - 1, -1)) {
            edge = model_->index(rows - 1);
        }
    }
    // A long list brings the line into its own view, then the page brings the list's part
    // with the line into the page's.
    if (edge.isValid()) {
        // The edge is scrolled to first and the line itself after it, so where both do not fit,
        // the line with the focus is the one that stays visible.
        QListView::scrollTo(edge, hint);
    }
    QListView::scrollTo(index, hint);
    QRect rect = visualRect(index);
    if (edge.isValid()) {
        rect = rect.united(visualRect(edge));
    }
    // Only the part visible in the list matters to the page. A line that is not visible at all
    // leaves an invalid rectangle, and the page stays where it is.
    rect = rect.intersected(viewport()->rect());
    QScrollArea* area = page();
    if (!rect.isValid() || area == nullptr) {
        return;
    }
    const QPoint center = viewport()->mapTo(area->widget(), rect.center());
    // The margin is measured from the centre, so half the height plus 8 shows the whole part: 40
    // high gives 28. It is limited to half the page's height, beyond which the margins above and
    // below could not both be met.
    area->ensureVisible(center.x(), center.y(), 0,
                        std::min(rect.height() / 2 + 8, area->viewport()->height() / 2));
}

void ProductListView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Space:
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // The key is used up only by a line that can open. Otherwise it goes on to the base
            // class like any other key.
            if (currentIndex().isValid() &&
                currentIndex().data(ProductListModel::ExpandableRole).toBool()) {
                model_->toggle(currentIndex().row());
                event->accept();
                return;
            }
            break;
        case Qt::Key_Home:
        case Qt::Key_End:
            // Also when the keyboard's line is there already: the list may have been scrolled
            // away from it.
            QListView::keyPressEvent(event);
            if (currentIndex().isValid()) {
                scrollTo(currentIndex());
                event->accept();
            }
            return;
        default:
            break;
    }
    QListView::keyPressEvent(event);
}

void ProductListView::mousePressEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && index.isValid() &&
        delegate_->toggleRect(index, visualRect(index)).contains(event->position().toPoint())) {
        // The clicked line becomes the current one, so the keyboard goes on from there. A left
        // click beside the label, or another button, is left to the base class.
        setCurrentIndex(index);
        model_->toggle(index.row());
        event->accept();
        return;
    }
    QListView::mousePressEvent(event);
}

void ProductListView::mouseDoubleClickEvent(QMouseEvent* event) {
    // A second click on a label opens or closes it again, as a button would.
    mousePressEvent(event);
}

void ProductListView::wheelEvent(QWheelEvent* event) {
    // A list that scrolls its own lines takes the wheel until it reaches its end; the page
    // takes it then, and always from a list that shows all its lines.
    const QScrollBar* bar = verticalScrollBar();
    const int delta = event->angleDelta().y();
    // A positive delta scrolls up, so the minimum is the end that matters then, and the maximum
    // for a negative one.
    const bool atEnd = delta > 0 ? bar->value() <= bar->minimum() : bar->value() >= bar->maximum();
    if (bar->maximum() <= bar->minimum() || delta == 0 || atEnd) {
        // An ignored wheel event is passed on by Qt to the parent widget, which is how the page
        // gets to scroll.
        event->ignore();
        return;
    }
    QListView::wheelEvent(event);
}

bool ProductListView::eventFilter(QObject* watched, QEvent* event) {
    // The page's height bounds the list's.
    if (event->type() == QEvent::Resize && watched == watchedPage_) {
        updateGeometry();
    }
    return QListView::eventFilter(watched, event);
}

void ProductListView::showEvent(QShowEvent* event) {
    QListView::showEvent(event);
    QScrollArea* area = page();
    QWidget* watched = area != nullptr ? area->viewport() : nullptr;
    // The surrounding page is looked up at each show, because it is not known while the list is
    // being built and the list may have been moved since. The old filter is removed first, so a
    // former page no longer affects the height.
    if (watched != watchedPage_) {
        if (watchedPage_ != nullptr) {
            watchedPage_->removeEventFilter(this);
        }
        watchedPage_ = watched;
        if (watched != nullptr) {
            watched->installEventFilter(this);
        }
        updateGeometry();
    }
}

void ProductListView::resizeEvent(QResizeEvent* event) {
    QListView::resizeEvent(event);
    // Lines are as tall as their wrapped texts at the new width; the list's own relayout
    // follows only a change of height, and a tenth of a second late.
    if (event->size().width() != event->oldSize().width()) {
        updateGeometry();
        doItemsLayout();
    }
}

void ProductListView::paintEvent(QPaintEvent* event) {
    // Estimated lines are measured as they come into view. An estimate is never taller than
    // the line, and the lines above keep their heights: what is on screen stays in place.
    const Heights& heights = heightsAt(std::max(contentsRect().width(), 1));
    // The event's rectangle is relative to the viewport, while the heights add up from the top of
    // the list. With the list scrolled by 500, a repaint of 0 to 299 covers 500 to 799.
    const int top = event->rect().top() + verticalOffset();
    const int bottom = event->rect().bottom() + verticalOffset();
    int first = -1;
    int last = -1;
    int y = 0;
    for (std::size_t row = 0; row < heights.lines.size() && y <= bottom; ++row) {
        // A line counts once its lower edge is past the top of the area, and the loop ends below
        // the bottom. The range from first to last may include measured lines, which measure
        // skips.
        if (y + heights.lines[row] > top && heights.measured[row] == 0) {
            first = first < 0 ? static_cast<int>(row) : first;
            last = static_cast<int>(row);
        }
        y += heights.lines[row];
    }
    // The layout is redone before the base class paints, so this paint already uses the corrected
    // positions. When the estimates were right, nothing is laid out again.
    if (first >= 0 && measure(first, last)) {
        updateGeometry();
        doItemsLayout();
    }
    QListView::paintEvent(event);
}

void ProductListView::changeEvent(QEvent* event) {
    QListView::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::LanguageChange ||
        BrandPalette::isAppearanceChange(event->type())) {
        // Fonts and language change the size of the texts, so kept heights no longer fit. A change
        // of appearance takes the same way, and the update redraws the lines in the new colours
        // even if no height changes.
        linesChanged();
        viewport()->update();
    }
}

}  // namespace spendlark
