#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// A throw-away folder with a "platform-tools" folder put first on PATH, the
// way the program finds its own adb and fastboot. Every tool written there
// is a shell script. "$DIR" in a script stands for the folder. Processes
// that a script leaves behind write their ids to "$DIR/pids"; they are ended
// with the object, and PATH is restored.
class FakeTools {
public:
    // rest_of_path follows the tools folder on PATH.
    explicit FakeTools(const QByteArray& rest_of_path = "/usr/bin:/bin");
    ~FakeTools();
    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;

    QString folder() const { return dir_.path(); }
    QString tools_folder() const;
    QString file(const QString& name) const { return dir_.filePath(name); }

    void write_tool(const QString& name, const QString& script_body) const;
    // Replaces the file in one step, so a tool never reads half of it.
    void write_file(const QString& name, const QByteArray& content) const;
    void remove_file(const QString& name) const;
    // Lines in a file, 0 when it does not exist.
    int line_count(const QString& name) const;

private:
    QTemporaryDir dir_;
    QByteArray saved_path_;
};
