// Slides the filled window in and saves a picture of the screen area around
// it. Run under an X server (e.g. xvfb-run), not on the offscreen platform,
// so the picture shows what the window system composed:
//   render_floating_window OUT.png [PICTURE]
#include "monitor/floating_window.h"

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

namespace {

// A stand-in product picture when none is given.
QString sample_picture(const QTemporaryDir& dir) {
    QImage image(600, 300, QImage::Format_RGB32);
    image.fill(QColor(230, 230, 230));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(40, 40, 40));
    painter.drawRoundedRect(QRect(200, 30, 200, 240), 24, 24);
    painter.setBrush(QColor(90, 160, 220));
    painter.drawRoundedRect(QRect(215, 45, 170, 190), 10, 10);
    painter.end();
    const QString path = dir.filePath(QStringLiteral("SAMPLE.PNG"));
    image.save(path, "PNG");
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT.png [PICTURE]\n", argv[0]);
        return 2;
    }
    QTemporaryDir dir;
    const QString picture = argc > 2 ? QString::fromLocal8Bit(argv[2]) : sample_picture(dir);

    FloatingWindow window;
    window.show_window();
    window.set_alert(QStringLiteral("正在通过USB连接..."));
    window.set_table_data({{"BARCODE", "KVR714600010001234"},
                           {"DID", "6C1F-0042-A93B"},
                           {"MODEL", "KVR71460001"},
                           {"COLOR", "Black"},
                           {"FIRMWARE", "V1.0.5_20240315"}});
    window.set_image(picture);
    window.set_alert(QStringLiteral("DID:6C1F-0042-A93B与产品型号:KVR71460001不匹配，请检查~"));
    if (!QTest::qWaitFor([&] { return window.animation->state() == QAbstractAnimation::Stopped; }, 5000))
        return 1;
    QTest::qWait(300);  // let the window system draw the last frame

    const QRect area = window.frameGeometry();
    const QPixmap shot =
        QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    if (!shot.save(QString::fromLocal8Bit(argv[1]), "PNG"))
        return 1;
    return 0;
}
