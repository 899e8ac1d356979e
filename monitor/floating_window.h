#pragma once

#include <QList>
#include <QPair>
#include <QPoint>
#include <QPropertyAnimation>
#include <QString>
#include <QWidget>

#include <memory>

class QFrame;
class QLabel;
class QTableWidget;
class QVBoxLayout;

// (label, value) rows of the window's table; an empty list clears it.
using TableRows = QList<QPair<QString, QString>>;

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
    FloatingWindow();

    void show_context_menu(const QPoint& pos);

    void show();
    void hide();
    void set_table_data(const TableRows& data = {});
    void set_image(const QString& path = {});
    void set_alert(const QString& text = {});

    void show_window();
    void hide_window();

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
