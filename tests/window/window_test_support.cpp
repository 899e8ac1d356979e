#include "window_test_support.h"

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

QString make_picture(const QTemporaryDir& dir, const QString& name, const QSize& size, const QColor& colour) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    const QString path = dir.filePath(name);
    if (!image.save(path, "PNG"))
        return {};
    return path;
}

TableRows sample_rows(int count, const QString& prefix) {
    TableRows rows;
    for (int i = 0; i < count; ++i)
        rows.append({prefix + QStringLiteral("K%1").arg(i), prefix + QStringLiteral("V%1").arg(i)});
    return rows;
}

void fill(FloatingWindow& window, const QTemporaryDir& dir) {
    window.set_table_data(sample_rows(5));
    window.set_image(make_picture(dir, QStringLiteral("fill.png"), QSize(200, 100)));
    window.set_alert(QStringLiteral("正在通过USB连接..."));
}

bool is_empty(const FloatingWindow& window) {
    return window.table->rowCount() == 0 && window.image_label->pixmap(Qt::ReturnByValue).isNull() &&
           window.alert_label->text().isEmpty();
}

bool is_sliding(const FloatingWindow& window) {
    return window.animation && window.animation->state() == QAbstractAnimation::Running;
}

bool wait_until_at_rest(FloatingWindow& window) {
    return QTest::qWaitFor([&] { return !is_sliding(window); }, 5000);
}
