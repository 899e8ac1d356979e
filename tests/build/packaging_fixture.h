#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

// What a finished packaging run left on its streams.
struct PackagingRun {
    bool finished = false;
    int exit_code = -1;
    QByteArray out;
    QByteArray err;
};

// A throw-away program folder with a copy of the built program and its
// resources, a private temporary folder, and a fake packaging tool and
// installer compiler that record how they were started in files named
// after them: ".args", ".env", ".cwd" and ".streams".
class PackagingTest : public ::testing::Test {
protected:
    void SetUp() override;

    QString root() const { return root_path_; }
    QString folder() const { return root() + QStringLiteral("/program"); }
    QString in_folder(const QString& name) const { return folder() + QLatin1Char('/') + name; }
    QString dist() const { return in_folder(QStringLiteral("Redivovod.dist")); }
    QString in_dist(const QString& name) const { return dist() + QLatin1Char('/') + name; }
    QString script() const { return in_folder(QStringLiteral("Redivovod.iss")); }
    QString template_file() const { return in_folder(QStringLiteral("Redivovod.iss.template")); }
    QString tool_record() const { return root() + QStringLiteral("/tool"); }
    QString tool_args() const { return tool_record() + QStringLiteral(".args"); }
    QString compiler() const { return root() + QStringLiteral("/fake-iscc"); }
    QString compiler_record() const { return root() + QStringLiteral("/iscc"); }
    QString compiler_args() const { return compiler_record() + QStringLiteral(".args"); }

    // Replaces the fake packaging tool's body (a shell script, after the recording).
    void write_tool(const QByteArray& body) const;
    // The installer compiler ends with this exit status.
    void set_compiler_status(int status) { env_.insert(QStringLiteral("FAKE_ISCC_STATUS"), QString::number(status)); }

    // Runs "Redivovod --build" with `input` on standard input, then end of
    // input; a run that takes longer than `limit_ms` is ended and not finished.
    PackagingRun run(const QByteArray& input, int limit_ms = 60000);

    // An environment value given as bytes (in the program's locale, not
    // this process's); it overrides env_. No single quotes in `value`.
    void set_env_bytes(const QByteArray& name, const QByteArray& value);

    QProcessEnvironment env_;

private:
    QByteArray env_bytes_;  // shell lines exporting the values given as bytes
    std::unique_ptr<QTemporaryDir> root_;
    QString root_path_;  // canonical, as the program sees its own folder
};

// Helpers for file contents and shapes.
QByteArray read_file(const QString& path);
void write_file(const QString& path, const QByteArray& content);
void write_executable(const QString& path, const QByteArray& script);
bool exists(const QString& path);
// The arguments a fake wrote, one per line; empty when it did not run.
QStringList recorded_args(const QString& path);
// The environment a fake got ("NAME=value", sorted), from its record.
QStringList recorded_environment(const QString& record);
// A one-line record without its line end.
QString recorded_line(const QString& path);
