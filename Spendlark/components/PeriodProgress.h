#pragma once

#include <QString>
#include <QWidget>

#include "core/model/Instant.h"
#include "core/model/Records.h"

class QLabel;

namespace spendlark {

// "12 of 31 days" / "已过 12 / 31 天".
QString cycleDaysText(int elapsedDays, int totalDays);

// A thin capsule bar filled in brand orange to `fraction` over a track in the border colour.
void paintProgressBar(QPainter& painter, const QRectF& bounds, double fraction);

// How much of a billing cycle has passed at an instant: a caption row of title and days over
// a filled bar. The bar's accessible name is the title, its description the days text.
class PeriodProgress : public QWidget {
    Q_OBJECT
public:
    PeriodProgress(const Cycle& cycle, Instant now, QWidget* parent = nullptr);

    const Cycle& cycle() const { return cycle_; }
    Instant now() const { return now_; }

private:
    Cycle cycle_;
    Instant now_;
};

}  // namespace spendlark
