#pragma once

// For tests of program folders whose names are bytes rather than text.
#include <QByteArray>
#include <QFile>
#include <QString>

#include <locale.h>
#include <stdio.h>
#include <unistd.h>

inline bool locale_installed(const char* name)
{
    const locale_t loc = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0))
        return false;
    ::freelocale(loc);
    return true;
}

// Gives `folder` the name `name` in its parent folder and leaves a link of
// the old name to it: the test goes on reaching it by its old path, and a
// program started through the link sees the new one. The new path, or
// empty on failure.
inline QByteArray rename_behind_link(const QString& folder, const QByteArray& name)
{
    const QByteArray old_path = QFile::encodeName(folder);
    const QByteArray new_path = old_path.left(old_path.lastIndexOf('/') + 1) + name;
    if (::rename(old_path.constData(), new_path.constData()) != 0 ||
        ::symlink(name.constData(), old_path.constData()) != 0)
        return {};
    return new_path;
}
