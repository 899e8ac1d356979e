#pragma once

#include <QWidget>

// The floating product window.
class FloatingWindow : public QWidget {
    Q_OBJECT

public:
    FloatingWindow();
};
