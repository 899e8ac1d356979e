#include "white_space.h"

namespace {

bool is_white_space(QChar c) { return c.isSpace() || (c.unicode() >= 0x1c && c.unicode() <= 0x1f); }

}  // namespace

QString strip_white_space(const QString& text)
{
    int begin = 0;
    int end = text.size();
    while (begin < end && is_white_space(text[begin]))
        ++begin;
    while (end > begin && is_white_space(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}
