// Renders the brand SVG into the square PNG icons that desktop icon themes expect.
// Usage: render_icon SOURCE.svg SIZE OUTPUT.png
#include <cstdio>
#include <cstdlib>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: render_icon SOURCE.svg SIZE OUTPUT.png\n", stderr);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
    const int size = std::atoi(argv[2]);
    if (!renderer.isValid() || size <= 0) {
        std::fputs("render_icon: unreadable SVG or size\n", stderr);
        return 1;
    }
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Keep the drawing's aspect ratio inside the square.
    QSizeF drawn = renderer.defaultSize().scaled(size, size, Qt::KeepAspectRatio);
    renderer.render(&painter, QRectF((size - drawn.width()) / 2, (size - drawn.height()) / 2,
                                     drawn.width(), drawn.height()));
    painter.end();
    return image.save(QString::fromLocal8Bit(argv[3])) ? 0 : 1;
}
