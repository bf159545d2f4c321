#include "Spendlark/views/ViewHelpers.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>

#include "Spendlark/components/BrandComponents.h"

namespace spendlark {

QIcon symbol(const char* themeName, QStyle::StandardPixmap fallback) {
    return QIcon::fromTheme(QString::fromLatin1(themeName),
                            QApplication::style()->standardIcon(fallback));
}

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

}  // namespace spendlark
