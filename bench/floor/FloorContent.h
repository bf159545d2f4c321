// What the floor program shows in its popup and its window: four labels and a small painting.
// Shared with the in-process benchmarks that set a window of the application beside it.
#pragma once

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QWidget>

namespace floor_content {

class Painting final : public QWidget {
public:
    Painting() { setFixedSize(288, 48); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(QColor(0xF6, 0x82, 0x1F));
        painter.drawRoundedRect(QRectF(2, 2, 60, 44), 8, 8);
        QPainterPath line;
        line.moveTo(72, 40);
        for (int i = 1; i <= 20; ++i) {
            line.lineTo(72 + i * 10, 40 - (i * 7 % 30));
        }
        painter.setPen(QPen(QColor(0x1F, 0x6F, 0xEB), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(line);
    }
};

inline void fill(QWidget* widget) {
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    for (const char* text : {"Tray floor", "Current estimated cost   $123.45",
                             "Estimated end-of-cycle total   $234.56", "Last checked: now"}) {
        layout->addWidget(new QLabel(QString::fromLatin1(text)));
    }
    layout->addWidget(new Painting);
}

}  // namespace floor_content
