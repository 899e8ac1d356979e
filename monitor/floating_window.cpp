#include "floating_window.h"

#include "slide_positions.h"

#include <QAction>
#include <QFileInfo>
#include <QFont>
#include <QFrame>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMenu>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QVBoxLayout>

namespace {

constexpr int window_width = 380;
constexpr int picture_width = 380;
constexpr int picture_height = 190;
constexpr int bottom_distance = 40;
constexpr int slide_in_ms = 450;
constexpr int slide_out_ms = 520;

// The whole sheet, rules for widget kinds this window does not hold included.
const char* const window_style_sheet =
    "QMainWindow { border: 1px solid #626262; }\n"
    "QDialog { border: 1px solid #626262; }\n"
    "QLabel { color: #FCFCFC; }\n"
    "QLineEdit {"
    " background: #2A2A2A;"
    " border: 2px solid #444;"
    " border-radius: 5px;"
    " padding: 5px;"
    " color: white;"
    " selection-color: rgba(255, 255, 255, 0.95);"
    " selection-background-color: rgba(245, 245, 245, 0.15);"
    " }\n"
    "QTableWidget {"
    " background: #3f3f3f;"
    " border: 2px solid #6c6c6c;"
    " border-radius: 5px;"
    " padding: 5px;"
    " color: white;"
    " }\n"
    "QHeaderView::section {"
    " background-color: #444;"
    " color: white;"
    " padding: 4px;"
    " border: 1px solid #555;"
    " }\n"
    "QTableWidget::item { padding: 5px; }\n"
    "QPushButton {"
    " background: #444;"
    " padding: 5px 10px;"
    " border-radius: 4px;"
    " color: white;"
    " }\n"
    "QPushButton:hover { background: #555; }\n";

const char* const alert_style_sheet = "padding: 0px 2px 0px 2px; color: red; font-family: \"Microsoft YaHei\";";

// Quotient rounded towards minus infinity, so a window wider than the screen
// is still centred.
int floor_div(int a, int b) {
    const int q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Used only where the named fonts are missing (Linux): free fonts of close
// metrics, so "FIRMWARE" fits its 64 px column, rows stay 20 px high and the
// Chinese text line keeps one typeface.
void add_font_stand_ins() {
    QFont::insertSubstitution(QStringLiteral("Consolas"), QStringLiteral("Inconsolata"));
    QFont::insertSubstitution(QStringLiteral("Microsoft YaHei"), QStringLiteral("WenQuanYi Micro Hei"));
}

QSize primary_screen_size() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry().size() : QSize();
}

// Puts a new, not yet started position animation of `target` into `current`,
// destroying the previous one. That one is disconnected first so a running
// slide never reaches its end action once replaced.
QPropertyAnimation* replace_animation(std::unique_ptr<QPropertyAnimation>& current, QWidget* target,
                                      int duration_ms, const QPoint& from, const QPoint& to,
                                      QEasingCurve::Type curve) {
    if (current)
        QObject::disconnect(current.get(), nullptr, target, nullptr);
    current = std::make_unique<QPropertyAnimation>(target, "pos");
    current->setDuration(duration_ms);
    current->setStartValue(from);
    current->setEndValue(to);
    current->setEasingCurve(curve);
    return current.get();
}

QTableWidgetItem* make_cell(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return item;
}

}  // namespace

FloatingWindow::FloatingWindow() : QWidget(nullptr) {
    add_font_stand_ins();
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(62, 62, 62));
    setPalette(palette);
    setStyleSheet(QString::fromLatin1(window_style_sheet));

    setWindowFlags(Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint | Qt::Tool);
    setAttribute(Qt::WA_TranslucentBackground, false);
    setWindowTitle(QStringLiteral("Product Information"));
    setMinimumWidth(window_width);

    layout = new QVBoxLayout();
    layout->setContentsMargins(4, 4, 4, 4);
    setLayout(layout);

    table = new QTableWidget(0, 2);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->horizontalHeader()->setVisible(false);
    table->verticalHeader()->setVisible(false);
    table->setShowGrid(true);
    table->horizontalHeader()->setStretchLastSection(true);
    table->setFixedHeight(125);
    table->setFont(QFont(QStringLiteral("Consolas"), 9));
    table->verticalHeader()->setDefaultSectionSize(20);
    table->setColumnWidth(0, 64);
    table->setColumnWidth(1, 280);
    layout->addWidget(table);

    image_frame = new QFrame();
    image_frame->setFrameShape(QFrame::Box);
    image_frame->setLineWidth(1);
    image_frame->setStyleSheet(QStringLiteral("border: 1px solid gray;"));
    image_frame->setFixedSize(picture_width, picture_height);

    image_label = new QLabel();
    image_label->setAlignment(Qt::AlignCenter);

    image_image = new QVBoxLayout();
    image_image->addStretch();
    image_image->addWidget(image_label);
    image_image->addStretch();
    image_frame->setLayout(image_image);
    layout->addWidget(image_frame, 0, Qt::AlignCenter);

    alert_label = new QLabel();
    alert_label->setAlignment(Qt::AlignLeft);
    // Error texts come from the MES; show them as they are, never as markup.
    alert_label->setTextFormat(Qt::PlainText);
    alert_label->setStyleSheet(QString::fromLatin1(alert_style_sheet));
    alert_label->setFixedSize(window_width, 16);
    layout->addWidget(alert_label);

    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &FloatingWindow::show_context_menu);

    adjustSize();
    hide();
}

void FloatingWindow::show_context_menu(const QPoint& pos) {
    auto* menu = new QMenu(this);
    auto* close_action = new QAction(QStringLiteral("关闭窗口"), this);
    connect(close_action, &QAction::triggered, this, &FloatingWindow::hide_window);
    menu->addAction(close_action);
    menu->exec(mapToGlobal(pos));
    // Nothing uses them once the menu has closed; a new pair is made per request.
    delete menu;
    delete close_action;
}

void FloatingWindow::show() {
    QWidget::show();
}

void FloatingWindow::hide() {
    set_table_data();
    set_image();
    set_alert();
    QWidget::hide();
}

void FloatingWindow::set_table_data(const TableRows& data) {
    table->clearContents();
    table->setRowCount(data.size());
    for (int row = 0; row < data.size(); ++row) {
        table->setItem(row, 0, make_cell(data[row].first));
        table->setItem(row, 1, make_cell(data[row].second));
    }
}

void FloatingWindow::set_image(const QString& path) {
    QPixmap picture;
    if (!path.isEmpty() && QFileInfo::exists(path)) {
        // Decoded straight at the size it is shown where the format allows,
        // so a huge picture never lies in memory whole. A folder or an
        // unreadable file reads as a null image: no picture.
        QImageReader reader(path);
        const QSize full = reader.size();
        if (full.isValid())
            reader.setScaledSize(full.scaled(image_frame->size(), Qt::KeepAspectRatio));
        const QImage loaded = reader.read();
        if (!loaded.isNull())
            picture = QPixmap::fromImage(
                loaded.scaled(image_frame->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
        image_frame->show();
    }
    image_label->setPixmap(picture);
    adjustSize();
}

void FloatingWindow::set_alert(const QString& text) {
    if (!text.isEmpty()) {
        alert_label->show();
        alert_label->setText(text);
    } else {
        alert_label->setText(QString());
    }
    adjustSize();
}

SlidePositions slide_positions(const QSize& screen, const QSize& window) {
    const int x = floor_div(screen.width() - window.width(), 2);
    const int y = screen.height() - bottom_distance;
    return {QPoint(x, y), QPoint(x, screen.height() - window.height() - bottom_distance)};
}

void FloatingWindow::show_window() {
    if (isVisible())
        return;
    const SlidePositions positions = slide_positions(primary_screen_size(), size());
    move(positions.s_pos);
    show();
    replace_animation(animation, this, slide_in_ms, positions.s_pos, positions.e_pos, QEasingCurve::OutQuad)->start();
}

void FloatingWindow::hide_window() {
    if (!isVisible()) {
        hide();
        return;
    }
    const QPoint c_pos = pos();
    const QPoint e_pos(c_pos.x(), primary_screen_size().height());
    QPropertyAnimation* slide =
        replace_animation(animation, this, slide_out_ms, c_pos, e_pos, QEasingCurve::InQuad);
    // Only the running slide-out's end action runs hide; it leaves `animation`
    // alone, so the animation is never destroyed from its own signal.
    connect(slide, &QAbstractAnimation::finished, this, &FloatingWindow::hide);
    slide->start();
}
