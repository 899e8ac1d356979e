#pragma once

#include <QPoint>
#include <QSize>

// Start and end point of the floating window's slide-in.
struct SlidePositions {
    QPoint s_pos;
    QPoint e_pos;
};

// Where a window of `window` size slides in on a screen of `screen` size:
// centred (floor division), from 40 px above the bottom edge until its
// bottom edge rests 40 px above it.
SlidePositions slide_positions(const QSize& screen, const QSize& window);
