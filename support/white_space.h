#pragma once

#include <QString>

// The text without white space at either end: every character that Unicode
// counts as white space, the information separators U+001C to U+001F
// included (QString::trimmed keeps those).
QString strip_white_space(const QString& text);
