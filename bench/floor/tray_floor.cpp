// The floor of the tray benchmarks: a bare Qt 6 tray program with nothing of Spendlark in it.
// A QSystemTrayIcon with a two-action menu; a click opens a frameless popup of four labels and a
// small painting, built anew at each click and deleted when it closes. Started without
// --autostart it also shows a window of the same content at once (the counterpart of a main
// window). What the benchmarks measure of the application is set against what this costs on
// the same machine in the same run.
#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidget>

namespace {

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

void fill(QWidget* widget) {
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    for (const char* text : {"Tray floor", "Current estimated cost   $123.45",
                             "Estimated end-of-cycle total   $234.56", "Last checked: now"}) {
        layout->addWidget(new QLabel(QString::fromLatin1(text)));
    }
    layout->addWidget(new Painting);
}

QIcon trayIcon() {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setBrush(QColor(0xF6, 0x82, 0x1F));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(2, 2, 28, 28);
    return QIcon(pixmap);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    QSystemTrayIcon icon(trayIcon());
    QMenu menu;
    menu.addAction(QStringLiteral("Open window"));
    QObject::connect(menu.addAction(QStringLiteral("Quit")), &QAction::triggered, &app,
                     &QApplication::quit);
    icon.setContextMenu(&menu);

    QWidget* popup = nullptr;
    QObject::connect(&icon, &QSystemTrayIcon::activated, [&](auto reason) {
        if (reason != QSystemTrayIcon::Trigger) {
            return;
        }
        if (popup != nullptr) {
            popup->close();
            return;
        }
        popup = new QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint);
        popup->setAttribute(Qt::WA_DeleteOnClose);
        popup->setWindowTitle(QStringLiteral("Tray floor panel"));
        QObject::connect(popup, &QObject::destroyed, [&popup] { popup = nullptr; });
        fill(popup);
        popup->adjustSize();
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        const QPoint at = QCursor::pos() - QPoint(popup->width() / 2, 0);
        popup->move(std::clamp(at.x(), area.left(), area.right() - popup->width()),
                    std::clamp(at.y(), area.top(), area.bottom() - popup->height()));
        popup->show();
    });
    icon.show();

    QWidget window;
    if (!app.arguments().contains(QStringLiteral("--autostart"))) {
        window.setWindowTitle(QStringLiteral("Tray floor window"));
        fill(&window);
        window.show();
    }
    return app.exec();
}
