// The floor of the tray benchmarks: a bare Qt 6 tray program with nothing of Spendlark in it.
// A QSystemTrayIcon with a two-action menu; a click opens a frameless popup of four labels and a
// small painting, built anew at each click and deleted when it closes. Started without
// --autostart it also shows a window of the same content at once (the counterpart of a main
// window). What the benchmarks measure of the application is set against what this costs on
// the same machine in the same run.
#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWidget>

#include "FloorContent.h"

namespace {

using floor_content::fill;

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
