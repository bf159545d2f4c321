/*
 * Shows how far a billing cycle has run, as a caption row with a title and a day count above a
 * thin capsule bar. The constructor works out the progress once and feeds the same result to the
 * labels, the bar and the accessible texts, so these agree with one another. Nothing is
 * recalculated later, so another instant needs a new widget. The bar's drawing is a free function
 * that takes a painter and a rectangle, and the private bar widget only supplies both.
 */
#include "Spendlark/components/PeriodProgress.h"

#include <algorithm>

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "Spendlark/base/Localization.h"
#include "Spendlark/components/AccessibleValue.h"
#include "Spendlark/components/BrandComponents.h"
#include "Spendlark/components/BrandPalette.h"
#include "Spendlark/components/ChartMath.h"

namespace spendlark {

namespace {

constexpr qreal captionPointSize = 10;
constexpr int barHeight = 6;

class ProgressBar : public QWidget {
public:
    ProgressBar(double fraction, QWidget* parent) : QWidget(parent), fraction_(fraction) {
        setFixedHeight(barHeight);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return {160, barHeight}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        paintProgressBar(painter, QRectF(rect()), fraction_);
    }
    // The colours are looked up while painting, so a change of appearance needs a repaint and
    // nothing more. Without it the bar would keep its old colours until something else redrew it.
    void changeEvent(QEvent* event) override {
        if (BrandPalette::isAppearanceChange(event->type())) {
            update();
        }
        QWidget::changeEvent(event);
    }

private:
    double fraction_;
};

QLabel* captionLabel(const QString& text, QWidget* parent) {
    QLabel* label = plainLabel(text, parent);
    label->setFont(systemFont(captionPointSize));
    applyBrandForeground(label, BrandPalette::secondaryTextColors);
    return label;
}

}  // namespace

QString cycleDaysText(int elapsedDays, int totalDays) {
    const std::string elapsed = std::to_string(elapsedDays);
    const std::string total = std::to_string(totalDays);
    return localizedText(elapsed + " of " + total + " days",
                         "已过 " + elapsed + " / " + total + " 天");
}

void paintProgressBar(QPainter& painter, const QRectF& bounds, double fraction) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const qreal radius = bounds.height() / 2;
    painter.setBrush(BrandPalette::border());
    painter.drawRoundedRect(bounds, radius, radius);
    // Values outside the range stay drawable: 1.4 becomes 1 and fills the track, while -0.2
    // becomes 0 and leaves the bare track.
    const double clamped = std::clamp(fraction, 0.0, 1.0);
    if (clamped > 0) {
        // Never narrower than the capsule's height, so a sliver still reads as a rounded start.
        QRectF fill = bounds;
        // On a track of 160 by 6, a fraction of 0.01 gives 1.6 and is raised to 6, a full circle,
        // while 0.5 gives 80 and is kept.
        fill.setWidth(std::max(bounds.width() * clamped, bounds.height()));
        painter.setBrush(BrandPalette::brandOrange());
        painter.drawRoundedRect(fill, radius, radius);
    }
    painter.restore();
}

PeriodProgress::PeriodProgress(const Cycle& cycle, Instant now, QWidget* parent)
    : QWidget(parent), cycle_(cycle), now_(now) {
    const CycleProgress progress = cycleProgress(cycle, now);
    const QString title = localizedText("Billing cycle elapsed", "账期进度");
    const QString days = cycleDaysText(progress.elapsedDays, progress.totalDays);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    auto* caption = new QHBoxLayout;
    caption->addWidget(captionLabel(title, this), 0, Qt::AlignVCenter);
    caption->addStretch(1);
    caption->addWidget(captionLabel(days, this), 0, Qt::AlignVCenter);
    layout->addLayout(caption);

    auto* bar = new ProgressBar(progress.fraction, this);
    // The bar paints no text of its own, so a screen reader learns its meaning from this name and
    // the day count below.
    bar->setAccessibleName(title);
    setAccessibleValueText(bar, QAccessible::ProgressBar, days);
    layout->addWidget(bar);
}

}  // namespace spendlark
