/*
 * Swaps the PATH of the whole process for the life of the object and fills the temporary folder
 * with scripts and the data files they read. Because PATH is shared, objects whose lives overlap
 * must end in reverse order for the right value to come back.
 */
#include "fake_tools.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <signal.h>

#include <stdexcept>

FakeTools::FakeTools(const QByteArray& rest_of_path)
    : saved_path_(qgetenv("PATH"))
{
    if (!dir_.isValid() || !QDir(dir_.path()).mkdir(QStringLiteral("platform-tools")))
        throw std::runtime_error("no temporary folder for the fake tools");
    qputenv("PATH", tools_folder().toLocal8Bit() + ':' + rest_of_path);
}

FakeTools::~FakeTools()
{
    qputenv("PATH", saved_path_);
    QFile pids(file(QStringLiteral("pids")));
    if (pids.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : pids.readAll().split('\n')) {
            // Blank or malformed lines convert to 0. The test for a positive id matters, since
            // kill with 0 or a negative number signals whole process groups.
            if (const int pid = line.trimmed().toInt(); pid > 0)
                ::kill(pid, SIGKILL);
        }
    }
}

QString FakeTools::tools_folder() const { return dir_.filePath(QStringLiteral("platform-tools")); }

void FakeTools::write_tool(const QString& name, const QString& script_body) const
{
    QString body = script_body;
    // Replaced while writing, so the script holds the real path and needs no variable at run time.
    body.replace(QStringLiteral("$DIR"), dir_.path());
    QFile tool(tools_folder() + QLatin1Char('/') + name);
    if (!tool.open(QIODevice::WriteOnly) || tool.write("#!/bin/sh\n" + body.toUtf8() + '\n') < 0)
        throw std::runtime_error("fake tool not written");
    tool.close();
    tool.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                        QFileDevice::ReadGroup | QFileDevice::ExeGroup);
}

void FakeTools::write_file(const QString& name, const QByteArray& content) const
{
    QSaveFile out(file(name));
    if (!out.open(QIODevice::WriteOnly) || out.write(content) != content.size() || !out.commit())
        throw std::runtime_error("file not written");
}

void FakeTools::remove_file(const QString& name) const { QFile::remove(file(name)); }

int FakeTools::line_count(const QString& name) const
{
    QFile in(file(name));
    // Counts line feeds, so a last line still without one is left out.
    return in.open(QIODevice::ReadOnly) ? static_cast<int>(in.readAll().count('\n')) : 0;
}
