/*
 * Builds a fresh program folder for each test, runs the copied program there with --build, and
 * reads back what the run left behind. SetUp points env_ at two fake shell scripts that stand for
 * the packaging tool and the installer compiler. A test then changes env_, the scripts or the
 * folder, and calls run(), which starts the program with that state and collects its exit code and
 * output. The fakes write their records into the root folder, where the recorded_ helpers pick
 * them up after the run.
 */
#include "packaging_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

const char* const kResources[] = {
    "favicon.ico",        "UNKNOWN.PNG",        "KVR71460001.PNG",    "KVR71460002.PNG",
    "KVR71460003.PNG",    "KVR71460004.PNG",    "KVR71460005.PNG",    "KVR71460001.REGEXP",
    "KVR71460002.REGEXP", "KVR71460003.REGEXP", "KVR71460004.REGEXP", "KVR71460005.REGEXP",
    "Redivovod.iss.template",
};

// Makes the distribution folder, as a packaging tool does, and fails.
const char kDefaultTool[] = R"(
for a; do case $a in --output-dir=*) mkdir -p "${a#*=}/Redivovod.dist"; echo program > "${a#*=}/Redivovod.dist/Redivovod";; esac; done
exit 9
)";

// An unset or empty FAKE_ISCC_STATUS gives status 0; the variable reaches this script only because
// the program hands its environment on.
const char kCompiler[] = R"(
exit "${FAKE_ISCC_STATUS:-0}"
)";

// The start of each fake: leaves beside itself, under its record name, its
// arguments one per line, its environment as it got it, its current folder,
// and for each standard stream whether it is the program's own (its parent's).
QByteArray fake_script(const char* record, const QByteArray& body)
{
    // The raw string needs its own delimiter because the script itself contains a closing
    // parenthesis followed by a quote. /proc/$$/environ holds the environment as it was when the
    // shell started, so the script's own variables do not show up in it.
    const QByteArray start = R"sh(#!/bin/sh
record="$(dirname "$0")/NAME"
printf '%s\n' "$@" > "$record.args"
cat /proc/$$/environ > "$record.env"
readlink /proc/$$/cwd > "$record.cwd"
streams=
for fd in 0 1 2; do
  if [ "$(readlink /proc/$$/fd/$fd)" = "$(readlink /proc/$PPID/fd/$fd)" ]; then streams="$streams inherited"; else streams="$streams own"; fi
done
echo $streams > "$record.streams"
)sh";
    // NAME is replaced before the body is added, so a body may contain that word. The body comes
    // last and decides the exit status.
    return QByteArray(start).replace("NAME", record) + body;
}

}  // namespace

QByteArray read_file(const QString& path)
{
    QFile f(path);
    // A file that cannot be opened reads as empty, so a test that must tell the two apart also
    // asks exists().
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

void write_file(const QString& path, const QByteArray& content)
{
    QFile f(path);
    // A failed ASSERT leaves only this function; the caller goes on, with the test already marked
    // as failed.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(content), content.size());
}

void write_executable(const QString& path, const QByteArray& script)
{
    write_file(path, script);
    ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                QFile::ReadGroup | QFile::ExeGroup));
}

bool exists(const QString& path) { return QFileInfo::exists(path); }

QStringList recorded_args(const QString& path)
{
    QString text = QString::fromUtf8(read_file(path));
    // Without this, "a\nb\n" would split into three items, the last one empty.
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    // A fake started with no arguments still writes one line end and gives a list with one empty
    // string; only a fake that did not run gives an empty list.
    return exists(path) ? text.split(QLatin1Char('\n')) : QStringList();
}

QStringList recorded_environment(const QString& record)
{
    QStringList variables;
    // Each variable ends with a zero byte, so the split leaves an empty last piece to drop.
    for (const QByteArray& v : read_file(record + QStringLiteral(".env")).split('\0'))
        if (!v.isEmpty())
            variables << QString::fromLocal8Bit(v);
    variables.sort();
    return variables;
}

QString recorded_line(const QString& path) { return QString::fromLocal8Bit(read_file(path)).trimmed(); }

void PackagingTest::SetUp()
{
    root_ = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(root_->isValid());
    // The temporary path may lead through a link, while the records hold resolved paths; comparing
    // them needs the canonical form.
    root_path_ = QFileInfo(root_->path()).canonicalFilePath();
    ASSERT_TRUE(QDir().mkpath(folder()));
    ASSERT_TRUE(QDir().mkpath(root() + QStringLiteral("/tmp")));
    ASSERT_TRUE(QFile::copy(QStringLiteral(REDIVOVOD_PROGRAM), in_folder(QStringLiteral("Redivovod"))));
    for (const char* r : kResources)
        ASSERT_TRUE(QFile::copy(QStringLiteral(REDIVOVOD_PROGRAM_DIR "/") + QLatin1String(r),
                                in_folder(QLatin1String(r))))
            << r;
    write_tool(kDefaultTool);
    write_executable(compiler(), fake_script("iscc", kCompiler));

    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert(QStringLiteral("TMPDIR"), root() + QStringLiteral("/tmp"));
    env_.insert(QStringLiteral("REDIVOVOD_PACKAGING_TOOL"), root() + QStringLiteral("/fake-tool"));
    env_.insert(QStringLiteral("REDIVOVOD_INSTALLER_COMPILER"), compiler());
    env_.insert(QStringLiteral("REDIVOVOD_INSTALLER_DOWNLOAD_URL"), QStringLiteral("https://installer.test/get"));
    env_.insert(QStringLiteral("REDIVOVOD_PUBLISHER_NAME"), QStringLiteral("Line Tools"));
    env_.insert(QStringLiteral("REDIVOVOD_PUBLISHER_URL"), QStringLiteral("https://line.test/"));
    env_.insert(QStringLiteral("REDIVOVOD_QT_RUNTIME_FOLDER"), QStringLiteral("qt"));
}

void PackagingTest::write_tool(const QByteArray& body) const
{
    write_executable(root() + QStringLiteral("/fake-tool"), fake_script("tool", body));
}

void PackagingTest::set_env_bytes(const QByteArray& name, const QByteArray& value)
{
    ASSERT_FALSE(value.contains('\'')) << name.toStdString();
    // Lines are added in call order and run in that order by the shell, so the last value given
    // for a name wins.
    env_bytes_ += "export " + name + "='" + value + "'\n";
}

PackagingRun PackagingTest::run(const QByteArray& input, int limit_ms)
{
    QProcess p;
    p.setProcessEnvironment(env_);
    p.setWorkingDirectory(root());
    const QString program = in_folder(QStringLiteral("Redivovod"));
    if (env_bytes_.isEmpty()) {
        p.start(program, {QStringLiteral("--build")});
    } else {
        // QProcessEnvironment holds text in this process's encoding, so the
        // bytes go through a shell that exports them and then becomes the program.
        const QString exports = root() + QStringLiteral("/env-bytes.sh");
        write_file(exports, env_bytes_);
        // The exec puts the program in the shell's place under the same process, so the exit
        // status and the streams seen here are the program's own. The paths are passed as
        // arguments and need no quoting.
        p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral(". \"$1\" && exec \"$2\" --build"),
                                            QStringLiteral("sh"), exports, program});
    }
    PackagingRun result;
    if (!p.waitForStarted(30000))
        return result;
    p.write(input);
    p.closeWriteChannel();
    result.finished = p.waitForFinished(limit_ms);
    if (!result.finished)
        p.kill();
    // A program ended by a signal has no exit code of its own; -1 lies outside the 0 to 255 of a
    // normal end.
    result.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    result.out = p.readAllStandardOutput();
    result.err = p.readAllStandardError();
    return result;
}
