#pragma once

#include "monitor/floating_window.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QSize>
#include <QString>

#include <string>

class QTemporaryDir;

// Writes a PNG of `size` filled with `colour` into `dir` and returns its path.
QString make_picture(const QTemporaryDir& dir, const QString& name, const QSize& size,
                     const QColor& colour = Qt::darkCyan);

// Writes a black RGB PNG of `size` into `dir` without ever holding
// its pixels in memory, and returns its path.
QString make_huge_picture(const QTemporaryDir& dir, const QString& name, const QSize& size);

// `count` rows ("<prefix>K<n>", "<prefix>V<n>").
TableRows sample_rows(int count, const QString& prefix = QStringLiteral("r"));

// Gives the window rows, a picture and a text line.
void fill(FloatingWindow& window, const QTemporaryDir& dir);

// True when table, picture and text line are all empty.
bool is_empty(const FloatingWindow& window);

bool is_sliding(const FloatingWindow& window);

// Runs the event loop until no slide is running; false after 5 s (a hang).
bool wait_until_at_rest(FloatingWindow& window);

// Names each row of a parametrised suite after its `name`.
struct CaseName {
    template <class Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};
