// A program folder whose name is bytes that are, or are not, valid text in
// the character set of the locale, through the real program in normal mode.

#include "own_pid_namespace.h"
#include "program_fixture.h"
#include "renamed_folder.h"

#include "support/signing.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <signal.h>

#include <ostream>

using namespace std::chrono_literals;

namespace {

QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct FolderName {
    const char* name;
    const char* locale;
    QByteArray folder;  // the folder's name as bytes
    const char* text;   // its text in UTF-8, or none when it has none
};
void PrintTo(const FolderName& row, std::ostream* os) { *os << row.name; }

class FolderNameTest : public InOwnPidNamespace, public testing::WithParamInterface<FolderName> {
protected:
    void SetUp() override
    {
        InOwnPidNamespace::SetUp();
        if (IsSkipped())
            return;
        if (!locale_installed(GetParam().locale))
            GTEST_SKIP() << "no locale " << GetParam().locale << " here (scripts/install-deps.sh makes it)";
        real_folder_ = rename_behind_link(pf.folder(), GetParam().folder);
        ASSERT_FALSE(real_folder_.isEmpty());
    }

    // Starts the program in the row's locale with a PATH given as bytes.
    std::unique_ptr<RunningProgram> start(const QByteArray& path)
    {
        const QString path_file = pf.root() + QStringLiteral("/path");
        QFile f(path_file);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(path);
        f.close();
        QProcessEnvironment env = pf.environment();
        env.insert(QStringLiteral("LC_ALL"), QString::fromLatin1(GetParam().locale));
        return std::make_unique<RunningProgram>(
            QStringLiteral("/bin/sh"),
            QStringList{QStringLiteral("-c"), QStringLiteral("export PATH=\"$(cat \"$1\")\"; exec \"$2\""),
                        QStringLiteral("sh"), path_file, pf.executable()},
            env);
    }

    ProgramFolder pf;
    QByteArray real_folder_;
};

TEST_P(FolderNameTest, ReachesTheFileSystemByteForByteOrEndsTheStart)
{
    const FolderName& row = GetParam();
    // An entry that is no text in UTF-8 stays as it is, too.
    const QByteArray old_path = "/usr/bin:/opt/tools\xff:/bin";
    auto program = start(old_path);

    if (!row.text) {
        ASSERT_TRUE(program->wait_exit(20s));
        EXPECT_EQ(program->exit_code(), 1);
        const QByteArray err = program->stderr_so_far();
        EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
        QByteArray shown = pf.root().toUtf8() + '/';
        for (const char c : row.folder)
            shown += static_cast<unsigned char>(c) < 0x80 ? QByteArray(1, c) : "\\x" + QByteArray(1, c).toHex();
        EXPECT_TRUE(err.contains("The program folder " + shown + " is not valid text in the character set "))
            << err.toStdString();
        EXPECT_TRUE(QDir(pf.temp()).isEmpty()) << "a lock file was made";
        EXPECT_FALSE(QFileInfo::exists(pf.marks() + QStringLiteral("/fastboot.path")));
        EXPECT_FALSE(QFileInfo::exists(pf.autostart() + QStringLiteral("/Redivovod.desktop")));
        return;
    }

    ASSERT_TRUE(wait_until([&] { return QFileInfo::exists(pf.marks() + QStringLiteral("/fastboot.path")); }, 20s))
        << program->read_stderr().toStdString();
    EXPECT_EQ(read_file(pf.marks() + QStringLiteral("/fastboot.path")), real_folder_ + "/platform-tools:" + old_path);

    // The lock name and the autostart entry are made from the folder's text.
    const QByteArray text = pf.root().toUtf8() + '/' + row.text;
    const QString lock_name = calculate_md5(QString::fromUtf8(text + "/Redivovod")).left(16) + QStringLiteral(".lock");
    EXPECT_EQ(QDir(pf.temp()).entryList(QDir::Files), QStringList{lock_name});
    const QByteArray entry = read_file(pf.autostart() + QStringLiteral("/Redivovod.desktop"));
    EXPECT_TRUE(entry.contains("\nExec=" + text + "/Redivovod\n")) << entry.toStdString();

    program->signal(SIGINT);
    ASSERT_TRUE(program->wait_exit(10s));
    EXPECT_EQ(program->exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Names, FolderNameTest,
    testing::Values(FolderName{"Latin1NameInALatin1Locale", "en_US.ISO-8859-1", "caf\xe9", "caf\xc3\xa9"},
                    FolderName{"Utf8BytesInALatin1Locale", "en_US.ISO-8859-1", "caf\xc3\xa9", "caf\xc3\x83\xc2\xa9"},
                    FolderName{"Utf8NameInAUtf8Locale", "C.UTF-8", "caf\xc3\xa9", "caf\xc3\xa9"},
                    FolderName{"InvalidUtf8InAUtf8Locale", "C.UTF-8", "prog\xff", nullptr},
                    FolderName{"NonAsciiInTheCLocale", "C", "caf\xc3\xa9", nullptr}),
    [](const testing::TestParamInfo<FolderName>& info) { return std::string(info.param.name); });

}  // namespace
