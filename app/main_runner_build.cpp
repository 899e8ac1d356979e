#include "main_runner.h"

#include "support/console.h"
#include "support/platform/ansi_text.h"
#include "support/program_info.h"
#include "support/settings.h"
#include "support/white_space.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

// Packaging mode.

namespace fs = std::filesystem;

namespace {

// Entries of the program folder that the distribution needs beside the
// program; the Qt runtime folder comes first.
const char* const kResourceEntries[] = {
    "platform-tools",     "favicon.ico",        "KVR71460001.PNG",    "KVR71460002.PNG",    "KVR71460003.PNG",
    "KVR71460004.PNG",    "KVR71460005.PNG",    "UNKNOWN.PNG",        "KVR71460001.REGEXP", "KVR71460002.REGEXP",
    "KVR71460003.REGEXP", "KVR71460004.REGEXP", "KVR71460005.REGEXP",
};

// Windows paths are built from wide text and POSIX paths from the file name encoding, so names
// outside ASCII survive the change from QString.
fs::path to_path(const QString& text)
{
#ifdef _WIN32
    return fs::path(text.toStdWString());
#else
    return fs::path(QFile::encodeName(text).toStdString());
#endif
}

// Writes the question and reads one line of answer; yes only for "y" in
// either case, blanks around it allowed.
bool ask(const char* question)
{
    std::fputs(question, stdout);
    std::fflush(stdout);
    std::string line;
    if (!std::getline(std::cin, line))
        throw std::runtime_error("End of standard input while waiting for the answer to: " + std::string(question));
    const QString answer = QString::fromUtf8(line.data(), static_cast<int>(line.size())).toLower();
    return strip_white_space(answer) == QLatin1String("y");
}

// Starts `program` directly with the program's environment, standard
// streams and current folder, and waits for it. False when it could not be
// started; its exit status is not looked at.
bool run_and_wait(const QString& program, const QStringList& arguments)
{
    QProcess process;
    // Forwarding output and input lets the user see the tool's messages and answer its questions.
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.start(program, arguments);
    if (!process.waitForStarted(-1))
        return false;
    // -1 waits without a limit; the default of 30 seconds could return while the tool is still
    // working.
    process.waitForFinished(-1);
    return true;
}

// One write bit of the three is enough: mode 0644 gives true, 0444 gives false.
bool has_write_bit(const fs::path& path)
{
    const fs::perms p = fs::status(path).permissions();
    return (p & (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write)) != fs::perms::none;
}

// `dst` is taken by value because it may be extended: copying favicon.ico to an existing folder
// `out` writes out/favicon.ico.
void copy_one_file(const fs::path& src, fs::path dst)
{
    if (fs::is_directory(dst))
        dst /= src.filename();
    // A read-only file stays as it is, also for a user whom the permission
    // bits do not stop (root).
    if (fs::exists(dst) && !has_write_bit(dst))
        throw fs::filesystem_error("cannot replace a read-only file", src, dst,
                                   std::make_error_code(std::errc::permission_denied));
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
    // Makes the copy's permissions match the source even when the file already existed.
    fs::permissions(dst, fs::status(src).permissions(), fs::perm_options::replace);
}

// `active` holds the canonical paths of the folders being copied on the way
// down, so a folder link that leads back up is not followed again. The
// distribution folder `output` lies in the program folder but is never a
// source: the copy would feed on what it writes.
void copy_tree(const fs::path& src, const fs::path& dst, std::vector<fs::path>& active, const fs::path& output)
{
    if (!fs::exists(src))
        return;
    if (!fs::is_directory(src)) {
        copy_one_file(src, dst);
        return;
    }
    std::error_code missing;  // no distribution folder yet: nothing to leave out
    if (fs::equivalent(src, output, missing))
        return;
    const fs::path canonical = fs::canonical(src);
    for (const fs::path& folder : active)
        if (folder == canonical)
            return;
    active.push_back(canonical);
    if (!fs::exists(dst))
        fs::create_directories(dst);
    for (const fs::directory_entry& entry : fs::directory_iterator(src)) {
        const fs::path target = dst / entry.path().filename();
        if (entry.is_directory())
            copy_tree(entry.path(), target, active, output);
        else
            copy_one_file(entry.path(), target);
    }
    active.pop_back();
}

// The program name followed by ".dist", in the program folder.
QString distribution_folder(const QFileInfo& program_file)
{
    return QDir::toNativeSeparators(
        QDir(program_file.path()).filePath(program_file.completeBaseName() + QStringLiteral(".dist")));
}

QString read_ansi_text(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("Cannot read " + path.toStdString() + ": " + file.errorString().toStdString());
    const QByteArray bytes = file.readAll();
    // readAll has no error result of its own, so a read that broke off shows up only here.
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error("Cannot read " + path.toStdString() + ": " + file.errorString().toStdString());
    const std::optional<std::string> utf8 = platform::ansi_to_utf8(bytes.toStdString());
    if (!utf8)
        throw std::runtime_error(path.toStdString() + " is not valid " + platform::ansi_encoding_name() + " text");
    return QString::fromStdString(*utf8);
}

void write_ansi_text(const QString& path, const QString& text)
{
    // Converted before the file is opened: text that cannot be encoded throws while an existing
    // file is still untouched.
    const std::optional<std::string> bytes = platform::utf8_to_ansi(text.toStdString());
    if (!bytes)
        throw std::runtime_error("The text for " + path.toStdString() + " cannot be written in " +
                                 platform::ansi_encoding_name());
    QFile file(path);
    // A short write counts as a failure, and the flush brings out errors that buffering would hide
    // until close.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes->data(), static_cast<qint64>(bytes->size())) != static_cast<qint64>(bytes->size()) ||
        !file.flush())
        throw std::runtime_error("Cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
    file.close();
}

// CR LF and a lone CR read as line breaks, like LF.
QString with_lf_breaks(QString text)
{
    // The pairs must go first. Replacing lone CRs first would turn one CR LF into two line breaks.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

}  // namespace

void MainRunner::_copy_files_and_directories(const QString& src, const QString& dst)
{
    std::vector<fs::path> active;
    copy_tree(to_path(src), to_path(dst), active, to_path(distribution_folder(QFileInfo(program_info().file_path))));
}

void MainRunner::build()
{
    const ProgramInfo& info = program_info();
    const QFileInfo program_file(info.file_path);
    const QString from_home = program_file.absolutePath();
    const QString folder = QDir::toNativeSeparators(program_file.path());
    const QString name = program_file.completeBaseName();
    const QString dist_home = distribution_folder(program_file);

    const bool build_yes = ask("Build? [Y/n]: ");
    take_pending_interrupts();
    if (build_yes) {
        const QStringList arguments = {
            QStringLiteral("--standalone"),
            QStringLiteral("--enable-qt"),
            QStringLiteral("--windowed"),
            QStringLiteral("--icon=favicon.ico"),
            QStringLiteral("--product-name=") + app_name,
            QStringLiteral("--file-description=") + app_name,
            QStringLiteral("--product-version=") + app_version,
            QStringLiteral("--copyright=") + settings::copyright(),
            QStringLiteral("--output-dir=") + folder,
            info.file_path,
        };
        // A tool that cannot be started counts as a failed run: the copy goes on.
        run_and_wait(settings::packaging_tool(), arguments);
        take_pending_interrupts();

        QStringList entries = {settings::qt_runtime_folder()};
        for (const char* entry : kResourceEntries)
            entries << QString::fromLatin1(entry);
        for (const QString& entry : entries)
            _copy_files_and_directories(QStringLiteral("%1/%2").arg(from_home, entry),
                                        QStringLiteral("%1/%2").arg(dist_home, entry));
    } else if (!QFileInfo::exists(dist_home)) {
        return;
    }

    const bool compile_yes = ask("Compile setup program? [Y/n]: ");
    take_pending_interrupts();
    if (!compile_yes)
        return;

    const QString compile_file = QDir::toNativeSeparators(QDir(folder).filePath(name + QStringLiteral(".iss")));
    const QString compile_template =
        QDir::toNativeSeparators(QDir(folder).filePath(name + QStringLiteral(".iss.template")));
    const QString compiler = settings::installer_compiler();

    if (!QFileInfo::exists(compile_template)) {
        write_stderr_line(QStringLiteral("The template file \"%1\" does not exist.").arg(compile_template));
        return;
    }
    if (!QFileInfo::exists(compiler)) {
        write_stderr_line(QStringLiteral("The compiler \"%1\" does not exist. Please check if Inno Setup is "
                                         "installed. You can download it at %2")
                              .arg(compiler, settings::installer_download_url()));
        return;
    }

    QString script = with_lf_breaks(read_ansi_text(compile_template));
    const std::pair<const char*, QString> placeholders[] = {
        {"%APPNAME%", app_name},
        {"%APPEXEC%", name},
        {"%APPVERSION%", app_version},
        {"%APPBUILDDATE%", QDate::currentDate().toString(QStringLiteral("yyyyMMdd"))},
        {"%APPPUBLISHER%", app_publisher},
        {"%APPPUBLISHERURL%", app_publisher_url},
        {"%DISABLEX64%", sizeof(void*) == 8 ? QString() : QStringLiteral("; ")},
    };
    for (const auto& [placeholder, value] : placeholders)
        script.replace(QLatin1String(placeholder), value);
    // Every line break is written as CR LF.
    script.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    write_ansi_text(compile_file, script);

    if (!run_and_wait(compiler, {compile_file}))
        throw std::runtime_error("The compiler " + compiler.toStdString() + " could not be started");
    take_pending_interrupts();
}
