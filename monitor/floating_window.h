#pragma once

#include <QList>
#include <QPair>
#include <QPoint>
#include <QPropertyAnimation>
#include <QSize>
#include <QString>
#include <QWidget>

#include <memory>

class QFrame;
class QLabel;
class QTableWidget;
class QVBoxLayout;

// The floating product window: a frameless, always-on-top window with a
// two-column table, the model's picture and one red text line, sliding in
// from and out to the bottom edge of the primary screen.
//
// show() and hide() deliberately shadow QWidget's: calls through a
// FloatingWindow reach these, while Qt's own close() (which goes through
// QWidget::hide) hides the window without emptying it.
class FloatingWindow : public QWidget {
    Q_OBJECT

public:
    // (label, value) rows; an empty list clears the table.
    using Rows = QList<QPair<QString, QString>>;

    // Start and end point of a slide-in.
    struct SlidePositions {
        QPoint s_pos;
        QPoint e_pos;
    };

    FloatingWindow();
    ~FloatingWindow() override;

    void show_context_menu(const QPoint& pos);

    void show();
    void hide();
    void set_table_data(const Rows& data = {});
    void set_image(const QString& path = {});
    void set_alert(const QString& text = {});

    void show_window();
    void hide_window();

    // Where a window of `window` size slides in on a screen of `screen` size:
    // centred (floor division), from 40 px above the bottom edge until its
    // bottom edge rests 40 px above it.
    static SlidePositions slide_positions(const QSize& screen, const QSize& window);

    // The current position animation; replacing it destroys the previous
    // one, which stops where it is without running its end action.
    std::unique_ptr<QPropertyAnimation> animation;
    QVBoxLayout* layout = nullptr;
    QTableWidget* table = nullptr;
    QFrame* image_frame = nullptr;
    QLabel* image_label = nullptr;
    QVBoxLayout* image_image = nullptr;
    QLabel* alert_label = nullptr;
};
