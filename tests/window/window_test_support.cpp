#include "window_test_support.h"

#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <zlib.h>

#include <cstdint>
#include <vector>

QString make_picture(const QTemporaryDir& dir, const QString& name, const QSize& size, const QColor& colour) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    const QString path = dir.filePath(name);
    // A failed save is reported as an empty path.
    if (!image.save(path, "PNG"))
        return {};
    return path;
}

namespace {

void put_u32(QByteArray& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(static_cast<char>((v >> shift) & 0xff));
}

void write_chunk(QFile& file, const char* type, const QByteArray& data) {
    QByteArray chunk;
    put_u32(chunk, static_cast<std::uint32_t>(data.size()));
    chunk.append(type, 4).append(data);
    const auto* typed = reinterpret_cast<const Bytef*>(chunk.constData() + 4);
    put_u32(chunk, static_cast<std::uint32_t>(crc32(0, typed, static_cast<uInt>(chunk.size() - 4))));
    file.write(chunk);
}

}  // namespace

QString make_huge_picture(const QTemporaryDir& dir, const QString& name, const QSize& size) {
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write("\x89PNG\r\n\x1a\n", 8);
    QByteArray header;
    put_u32(header, static_cast<std::uint32_t>(size.width()));
    put_u32(header, static_cast<std::uint32_t>(size.height()));
    header.append("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
    write_chunk(file, "IHDR", header);

    // Each row: filter type 0, then black pixels; deflated row by row.
    const std::vector<Bytef> row(static_cast<std::size_t>(size.width()) * 3 + 1, 0);
    z_stream z{};
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15, 8, Z_RLE);
    std::vector<Bytef> out(1 << 16);
    for (int y = 0; y <= size.height(); ++y) {
        const bool last = y == size.height();
        z.next_in = const_cast<Bytef*>(row.data());
        z.avail_in = last ? 0 : static_cast<uInt>(row.size());
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            const auto produced = static_cast<int>(out.size() - z.avail_out);
            if (produced > 0)
                write_chunk(file, "IDAT", QByteArray(reinterpret_cast<const char*>(out.data()), produced));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    write_chunk(file, "IEND", {});
    return file.fileName();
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
    // ReturnByValue gives a null pixmap, not a pointer, when no picture is set.
    return window.table->rowCount() == 0 && window.image_label->pixmap(Qt::ReturnByValue).isNull() &&
           window.alert_label->text().isEmpty();
}

bool is_sliding(const FloatingWindow& window) {
    // A missing animation counts as at rest, and so does a finished one the window still holds.
    return window.animation && window.animation->state() == QAbstractAnimation::Running;
}

bool wait_until_at_rest(FloatingWindow& window) {
    // Returns at once when nothing slides; otherwise it processes events, which the animation
    // needs to advance.
    return QTest::qWaitFor([&] { return !is_sliding(window); }, 5000);
}
