// The packaging mode through the real program: answers on standard input,
// a fake packaging tool and a fake installer compiler.
#include "packaging_fixture.h"

#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <ostream>

#include <locale.h>
#include <sys/inotify.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// The questions have no line end, and the answers come through a pipe and are not echoed. Standard
// output is therefore just the questions asked, joined together.
const QByteArray kBuildQuestion = "Build? [Y/n]: ";
const QByteArray kCompileQuestion = "Compile setup program? [Y/n]: ";

// The order is the one in which the program copies: EntriesAreCopiedInTheirOrder compares against
// it, and the read-only test counts on UNKNOWN.PNG standing after favicon.ico and before the
// REGEXP files.
const char* const kFileEntries[] = {
    "favicon.ico",        "KVR71460001.PNG",    "KVR71460002.PNG",    "KVR71460003.PNG",
    "KVR71460004.PNG",    "KVR71460005.PNG",    "UNKNOWN.PNG",        "KVR71460001.REGEXP",
    "KVR71460002.REGEXP", "KVR71460003.REGEXP", "KVR71460004.REGEXP", "KVR71460005.REGEXP",
};

std::filesystem::perms perms_of(const QString& path)
{
    // status() follows links, so for a link this gives the permissions of its target.
    return std::filesystem::status(QFile::encodeName(path).toStdString()).permissions();
}

void set_perms(const QString& path, std::filesystem::perms p)
{
    // Replaces all permission bits, and throws on failure, which GoogleTest reports as a failed
    // test.
    std::filesystem::permissions(QFile::encodeName(path).toStdString(), p);
}

// Parents are made too, and a folder that exists already counts as success.
void make_folder(const QString& path) { ASSERT_TRUE(QDir().mkpath(path)) << path.toStdString(); }

// Rows of the case tables are named; the names serve as test names and,
// through PrintTo, as the printed parameter.
template <typename Row>
std::string row_name(const ::testing::TestParamInfo<Row>& info)
{
    // GoogleTest accepts only letters, digits and underscores here, and the names within one table
    // must differ.
    return info.param.name;
}

// --- the two questions -------------------------------------------------

struct Answer {
    const char* name;
    // Without its line end, which the test adds.
    QByteArray line;
    bool yes;
};
void PrintTo(const Answer& row, std::ostream* os) { *os << row.name; }

class AnswerTest : public PackagingTest, public ::testing::WithParamInterface<Answer> {};

// The same answer to both questions; the distribution folder exists, so a
// no to the first question still leads to the second.
TEST_P(AnswerTest, OnlyYCountsAsYes)
{
    make_folder(dist());
    const Answer& a = GetParam();
    // The row LowerY sends "y\ny\n", one line for each question.
    const PackagingRun r = run(a.line + "\n" + a.line + "\n");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, kBuildQuestion + kCompileQuestion);
    // The fake writes this record as soon as it starts, so the file is there exactly when the tool
    // was run.
    EXPECT_EQ(exists(tool_args()), a.yes);
    EXPECT_EQ(exists(in_dist(QStringLiteral("favicon.ico"))), a.yes);
    // After a no there is no record, and recorded_args gives the empty list; after a yes the
    // script's path is the only argument.
    EXPECT_EQ(recorded_args(compiler_args()), a.yes ? QStringList{script()} : QStringList{});
    EXPECT_EQ(exists(script()), a.yes);
}

// Blanks and a carriage return around the letter are ignored, as "y\r" from a file with CRLF line
// ends shows. An empty line and the whole word "yes" both count as no.
INSTANTIATE_TEST_SUITE_P(Answers, AnswerTest,
                         ::testing::Values(Answer{"CapitalY", "Y", true}, Answer{"LowerY", "y", true},
                                           Answer{"YWithBlanksAround", " y ", true},
                                           Answer{"YWithCarriageReturn", "y\r", true},
                                           Answer{"Empty", "", false}, Answer{"WholeWordYes", "yes", false},
                                           Answer{"LowerN", "n", false}, Answer{"CapitalN", "N", false}),
                         row_name<Answer>);

TEST_F(PackagingTest, NoWithoutDistributionFolderEndsBeforeTheSecondQuestion)
{
    // The second line is a yes that must have no effect: with nothing built there is nothing to
    // compile, so the mode ends after the first answer.
    const PackagingRun r = run("n\ny\n");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kBuildQuestion);
    EXPECT_EQ(r.err, QByteArray());
    EXPECT_FALSE(exists(dist()));
    EXPECT_FALSE(exists(tool_args()));
    EXPECT_FALSE(exists(script()));
}

struct EndOfInput {
    const char* name;
    QByteArray input;
    bool dist_exists;
    // What has been asked by the time the input runs out.
    QByteArray questions;
};
void PrintTo(const EndOfInput& row, std::ostream* os) { *os << row.name; }

class EndOfInputTest : public PackagingTest, public ::testing::WithParamInterface<EndOfInput> {};

TEST_P(EndOfInputTest, EndsWithExitCodeOne)
{
    const EndOfInput& e = GetParam();
    if (e.dist_exists)
        make_folder(dist());
    const PackagingRun r = run(e.input);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, e.questions);
    // Only that something is reported is checked here, not its wording.
    EXPECT_NE(r.err, QByteArray());
    EXPECT_FALSE(exists(tool_args()));
    EXPECT_FALSE(exists(script()));
}

// The second row needs the distribution folder, because a no without it ends the mode with 0
// before the second question is asked.
INSTANTIATE_TEST_SUITE_P(
    Questions, EndOfInputTest,
    ::testing::Values(EndOfInput{"AtFirstQuestion", "", false, kBuildQuestion},
                      EndOfInput{"AtSecondQuestion", "n\n", true, kBuildQuestion + kCompileQuestion}),
    row_name<EndOfInput>);

TEST_F(PackagingTest, LastAnswerWithoutLineEndCounts)
{
    make_folder(dist());
    // The "y" is followed directly by the end of input. Only an end with no characters before it
    // counts as a missing answer, as in EndOfInputTest.
    const PackagingRun r = run("n\ny");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, kBuildQuestion + kCompileQuestion);
    EXPECT_EQ(recorded_args(compiler_args()), QStringList{script()});
}

TEST_F(PackagingTest, InterruptWhileWaitingForAnAnswerIsReportedAndTheModeGoesOn)
{
    // run() writes all its input at once and closes it, which leaves no moment at which the
    // program is waiting; this test therefore drives the process itself.
    QProcess p;
    p.setProcessEnvironment(env_);
    p.start(in_folder(QStringLiteral("Redivovod")), {QStringLiteral("--build")});
    ASSERT_TRUE(p.waitForStarted(30000));
    QByteArray out;
    // The question may arrive in pieces, so they are gathered until it is whole. A timeout or the
    // program's end makes the wait return false and stops the loop.
    while (!out.contains(kBuildQuestion) && p.waitForReadyRead(30000))
        out += p.readAllStandardOutput();
    ASSERT_EQ(out, kBuildQuestion);
    // The question has been seen, so the program has come as far as asking for the answer before
    // the signal is sent.
    ASSERT_EQ(::kill(static_cast<pid_t>(p.processId()), SIGINT), 0);
    // There is no distribution folder, so this no ends the mode with exit code 0.
    p.write("n\n");
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
    // The whole text is compared, so the interrupt is reported once and nothing else is written.
    EXPECT_EQ(p.readAllStandardError(), QByteArray("Exit.\nThere is no tray object to exit.\n"));
}

// --- the packaging tool and the resource copy ---------------------------

TEST_F(PackagingTest, ToolGetsTheSettingsAndItsFailureIsIgnored)
{
    env_.insert(QStringLiteral("REDIVOVOD_COPYRIGHT"), QStringLiteral("(C) Line Tools"));
    const PackagingRun r = run("y\nn\n");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, kBuildQuestion + kCompileQuestion);
    const QStringList expected = {
        QStringLiteral("--standalone"),
        QStringLiteral("--enable-qt"),
        QStringLiteral("--windowed"),
        QStringLiteral("--icon=favicon.ico"),
        QStringLiteral("--product-name=Redivovod"),
        QStringLiteral("--file-description=Redivovod"),
        QStringLiteral("--product-version=1.0.0.5"),
        QStringLiteral("--copyright=(C) Line Tools"),
        QStringLiteral("--output-dir=") + folder(),
        in_folder(QStringLiteral("Redivovod")),
    };
    EXPECT_EQ(recorded_args(tool_args()), expected);
    // The default fake makes the distribution folder and then exits with 9; the copy goes ahead
    // all the same and finds its target folder.
    for (const char* entry : kFileEntries)
        EXPECT_EQ(read_file(in_dist(QLatin1String(entry))), read_file(in_folder(QLatin1String(entry)))) << entry;
}

TEST_F(PackagingTest, OutsideProgramsGetTheProgramsEnvironmentStreamsAndFolder)
{
    // A variable the program cannot know by itself, so it reaches the fakes only by being handed
    // on.
    env_.insert(QStringLiteral("PACKAGING_TEST_MARKER"), QStringLiteral("handed on"));
    const PackagingRun r = run("y\ny\n");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    QStringList environment = env_.toStringList();
    // recorded_environment sorts too; the order of variables is not part of what is checked.
    environment.sort();
    for (const QString& record : {tool_record(), compiler_record()}) {
        SCOPED_TRACE(record.toStdString());
        // Whole lists are compared, so a variable that the program added, dropped or changed would
        // show.
        EXPECT_EQ(recorded_environment(record).join('\n').toStdString(), environment.join('\n').toStdString());
        // run() starts the program in root(), not in the program folder; the fakes must get that
        // same folder.
        EXPECT_EQ(recorded_line(record + QStringLiteral(".cwd")).toStdString(), root().toStdString());
        // One word for each of the streams 0, 1 and 2; a pipe put in between by the program would
        // give "own" for that stream.
        EXPECT_EQ(recorded_line(record + QStringLiteral(".streams")).toStdString(), "inherited inherited inherited");
    }
}

TEST_F(PackagingTest, EntriesAreCopiedInTheirOrder)
{
    write_tool("exit 0\n");  // the distribution folder stays as made here
    make_folder(dist());
    make_folder(in_folder(QStringLiteral("qt/plugins")));
    make_folder(in_folder(QStringLiteral("platform-tools")));
    // The copy's own order of creation, as the kernel reports it.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch needs an existing folder and reports only what happens after it is set, so the
    // folder is made first and the run comes later. The default fake would add an event of its own
    // by creating Redivovod in there, hence the replaced tool.
    ASSERT_GE(inotify_add_watch(watch, QFile::encodeName(dist()).constData(), IN_CREATE), 0);
    const PackagingRun r = run("y\nn\n");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();

    QStringList created;
    // The bytes are read as inotify_event structures below, so the buffer must have their
    // alignment.
    alignas(inotify_event) char buffer[64 * 1024];
    ssize_t n;
    // The descriptor does not block: once the queue is empty, read returns -1 and the loop ends.
    // One read can deliver many events.
    while ((n = ::read(watch, buffer, sizeof buffer)) > 0)
        for (const char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            // The name is padded with zero bytes up to len, and reading it as a C string stops at
            // the first of them.
            if (event->len > 0)
                created << QFile::decodeName(event->name);
            // Events differ in size. The name "qt" is padded to 16 bytes, so its event takes 16 +
            // 16 = 32 bytes and the next one starts there.
            p += sizeof(inotify_event) + event->len;
        }
    ::close(watch);
    // The watch covers the folder itself and not its subfolders, so qt/plugins does not appear.
    // The two folder entries come before all files.
    QStringList expected = {QStringLiteral("qt"), QStringLiteral("platform-tools")};
    for (const char* entry : kFileEntries)
        expected << QLatin1String(entry);
    EXPECT_EQ(created.join(' ').toStdString(), expected.join(' ').toStdString());
}

TEST_F(PackagingTest, ToolThatCannotStartCountsAsAFailedRun)
{
    env_.insert(QStringLiteral("REDIVOVOD_PACKAGING_TOOL"), root() + QStringLiteral("/no-such-tool"));
    // With no tool to make the distribution folder, this folder entry makes it; otherwise the
    // first file entry would fail as in FileEntryWithoutDistributionFolderFails.
    make_folder(in_folder(QStringLiteral("qt/plugins")));
    const PackagingRun r = run("y\nn\n");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, kBuildQuestion + kCompileQuestion);
    // This is the last entry of the list, so its presence shows that the copy went through to the
    // end.
    EXPECT_TRUE(exists(in_dist(QStringLiteral("KVR71460005.REGEXP"))));
}

TEST_F(PackagingTest, SecondRunMergesIntoTheDistribution)
{
    make_folder(in_folder(QStringLiteral("platform-tools")));
    write_executable(in_folder(QStringLiteral("platform-tools/adb")), "#!/bin/sh\nexit 1\n");
    make_folder(in_folder(QStringLiteral("qt/plugins/platforms")));
    write_file(in_folder(QStringLiteral("qt/plugins/platforms/libqfake.so")), "plugin 1");
    // The first run makes the distribution that the second one has to merge into, so nothing after
    // it makes sense if it fails.
    ASSERT_EQ(run("y\nn\n").exit_code, 0);
    EXPECT_EQ(read_file(in_dist(QStringLiteral("qt/plugins/platforms/libqfake.so"))), QByteArray("plugin 1"));
    // write_executable sets particular bits for owner and group, and the copy must carry them
    // over.
    EXPECT_EQ(perms_of(in_dist(QStringLiteral("platform-tools/adb"))),
              perms_of(in_folder(QStringLiteral("platform-tools/adb"))));

    // These two files exist only in the distribution, at its top and inside a copied folder; a
    // copy that cleared its target first would lose them.
    write_file(in_dist(QStringLiteral("extra.txt")), "stays");
    write_file(in_dist(QStringLiteral("platform-tools/extra")), "stays too");
    // The changed sources, one inside a folder entry and one a file entry, show that existing
    // targets are overwritten.
    write_file(in_folder(QStringLiteral("qt/plugins/platforms/libqfake.so")), "plugin 2");
    write_file(in_folder(QStringLiteral("KVR71460001.REGEXP")), "^new$");
    const PackagingRun r = run("y\nn\n");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    EXPECT_EQ(read_file(in_dist(QStringLiteral("qt/plugins/platforms/libqfake.so"))), QByteArray("plugin 2"));
    EXPECT_EQ(read_file(in_dist(QStringLiteral("KVR71460001.REGEXP"))), QByteArray("^new$"));
    EXPECT_EQ(read_file(in_dist(QStringLiteral("extra.txt"))), QByteArray("stays"));
    EXPECT_EQ(read_file(in_dist(QStringLiteral("platform-tools/extra"))), QByteArray("stays too"));
    // The tool's own output is not among the copied entries, so it keeps the text that the fake
    // wrote.
    EXPECT_EQ(read_file(in_dist(QStringLiteral("Redivovod"))), QByteArray("program\n"));
}

TEST_F(PackagingTest, ReadOnlyFileArrivesReadOnlyAndCannotBeReplaced)
{
    namespace fs = std::filesystem;
    const QString picture = QStringLiteral("UNKNOWN.PNG");
    // Read permission for everyone and write permission for no one, which the copy must take over.
    set_perms(in_folder(picture), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    PackagingRun r = run("y\nn\n");
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(r.exit_code, 0) << r.err.toStdString();
    EXPECT_EQ(perms_of(in_dist(picture)), perms_of(in_folder(picture)));
    EXPECT_EQ(read_file(in_dist(picture)), read_file(in_folder(picture)));

    // Entries before the read-only one are copied again, those after it are not.
    write_file(in_folder(QStringLiteral("favicon.ico")), "new icon");
    write_file(in_folder(QStringLiteral("KVR71460001.REGEXP")), "^new$");
    // Only the source becomes writable, so that its content can change; the copy in the
    // distribution stays read-only and is what stops the second run.
    set_perms(in_folder(picture), fs::perms::owner_read | fs::perms::owner_write);
    write_file(in_folder(picture), "new picture");
    // Taken from the distribution, where the copy of the first run still lies.
    const QByteArray old_picture = read_file(in_dist(picture));
    r = run("y\nn\n");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 1);
    // The failed copy ends the mode, so the second question is not asked.
    EXPECT_EQ(r.out, kBuildQuestion);
    EXPECT_TRUE(r.err.contains("UNKNOWN.PNG")) << r.err.toStdString();
    EXPECT_EQ(read_file(in_dist(QStringLiteral("favicon.ico"))), QByteArray("new icon"));
    EXPECT_EQ(read_file(in_dist(picture)), old_picture);
    // KVR71460001.REGEXP comes after the picture, so the second run did not get to it and the copy
    // from the first run is still there.
    EXPECT_NE(read_file(in_dist(QStringLiteral("KVR71460001.REGEXP"))), QByteArray("^new$"));
}

TEST_F(PackagingTest, MissingEntryIsSkippedAndTheLaterOnesAreCopied)
{
    // An entry from the middle of the list, so that there are others after it to check.
    ASSERT_TRUE(QFile::remove(in_folder(QStringLiteral("KVR71460003.PNG"))));
    const PackagingRun r = run("y\nn\n");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    // The skip is silent: no message and no change of the exit code.
    EXPECT_EQ(r.err, QByteArray());
    EXPECT_FALSE(exists(in_dist(QStringLiteral("KVR71460003.PNG"))));
    EXPECT_TRUE(exists(in_dist(QStringLiteral("KVR71460004.PNG"))));
    EXPECT_TRUE(exists(in_dist(QStringLiteral("KVR71460005.REGEXP"))));
}

TEST_F(PackagingTest, FolderEntryCreatesTheDistributionFolderAlongTheWay)
{
    // This tool makes no folder, so the distribution folder can come only from the copy itself.
    write_tool("exit 0\n");
    make_folder(in_folder(QStringLiteral("qt/plugins/platforms")));
    write_file(in_folder(QStringLiteral("qt/plugins/platforms/libqfake.so")), "plugin");
    const PackagingRun r = run("y\nn\n");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    EXPECT_EQ(read_file(in_dist(QStringLiteral("qt/plugins/platforms/libqfake.so"))), QByteArray("plugin"));
    // The folder entry qt is copied before the files, so by the time favicon.ico has its turn the
    // distribution folder exists.
    EXPECT_TRUE(exists(in_dist(QStringLiteral("favicon.ico"))));
}

TEST_F(PackagingTest, FileEntryWithoutDistributionFolderFails)
{
    // The program folder has neither qt nor platform-tools here, so no folder entry makes the
    // distribution folder, and favicon.ico, the first file, has nowhere to go.
    write_tool("exit 0\n");
    const PackagingRun r = run("y\nn\n");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, kBuildQuestion);
    EXPECT_TRUE(r.err.contains("favicon.ico")) << r.err.toStdString();
    EXPECT_FALSE(exists(dist()));
}

TEST_F(PackagingTest, FolderLinksAreFollowedWithoutEndlessRecursion)
{
    make_folder(in_folder(QStringLiteral("platform-tools/bin")));
    write_file(in_folder(QStringLiteral("platform-tools/bin/fastboot")), "fastboot");
    make_folder(root() + QStringLiteral("/elsewhere"));
    write_file(root() + QStringLiteral("/elsewhere/adb"), "adb");
    // A link to a folder outside the program folder; its content must arrive as if it lay there.
    ASSERT_TRUE(QFile::link(root() + QStringLiteral("/elsewhere"), in_folder(QStringLiteral("platform-tools/linked"))));
    // platform-tools/bin/up leads back to platform-tools, so a copy that simply followed each link
    // would go round without end.
    ASSERT_TRUE(QFile::link(in_folder(QStringLiteral("platform-tools")),
                            in_folder(QStringLiteral("platform-tools/bin/up"))));
    const PackagingRun r = run("y\nn\n");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    const QFileInfo linked(in_dist(QStringLiteral("platform-tools/linked")));
    // The distribution must hold a real folder, since a copied link would still depend on the
    // place it points to.
    EXPECT_TRUE(linked.isDir() && !linked.isSymLink());
    EXPECT_EQ(read_file(in_dist(QStringLiteral("platform-tools/linked/adb"))), QByteArray("adb"));
    EXPECT_EQ(read_file(in_dist(QStringLiteral("platform-tools/bin/fastboot"))), QByteArray("fastboot"));
    EXPECT_TRUE(exists(in_dist(QStringLiteral("KVR71460005.REGEXP"))));
}

// Bytes of the files under `path`, links not followed.
qint64 bytes_under(const QString& path)
{
    qint64 total = 0;
    // Hidden and system entries are asked for so that dot files count as well. Without
    // FollowSymlinks the iterator does not enter linked folders, so a link back up causes no loop.
    QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        // Links to files are still listed, and their size would be that of the target.
        if (!it.fileInfo().isSymLink())
            total += it.fileInfo().size();
    }
    return total;
}

// The distribution folder lies in the program folder; wherever the copy
// meets it, it is not copied into itself.
struct OwnOutput {
    const char* name;
    const char* qt_runtime_folder;
    // The link's target "." is relative to the place of the link, which makes platform-tools
    // another name for the program folder.
    bool tools_link_to_program_folder;  // "platform-tools" -> "."
    // A path that would appear only if the distribution had been copied into itself.
    const char* never_copied;           // in the distribution folder
};
void PrintTo(const OwnOutput& row, std::ostream* os) { *os << row.name; }

class OwnOutputTest : public PackagingTest, public ::testing::WithParamInterface<OwnOutput> {};

TEST_P(OwnOutputTest, DistributionFolderIsNeverASource)
{
    const OwnOutput& o = GetParam();
    env_.insert(QStringLiteral("REDIVOVOD_QT_RUNTIME_FOLDER"), QLatin1String(o.qt_runtime_folder));
    if (o.tools_link_to_program_folder)
        std::filesystem::create_directory_symlink(".", QFile::encodeName(in_folder(QStringLiteral("platform-tools")))
                                                          .toStdString());
    // Measured before the run, while there is no distribution folder yet to be counted as a
    // source.
    const qint64 sources = bytes_under(folder());
    const PackagingRun r = run("y\nn\n");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, kBuildQuestion + kCompileQuestion);
    EXPECT_FALSE(exists(in_dist(QLatin1String(o.never_copied))));
    EXPECT_TRUE(exists(in_dist(QStringLiteral("KVR71460005.REGEXP"))));
    // At most one more copy of what the program folder holds.
    EXPECT_LE(bytes_under(dist()), 2 * sources);
}

// The distribution is met in three ways: below a linked platform-tools, below a runtime folder
// that is the program folder, and as the runtime folder itself, where source and target are the
// same.
INSTANTIATE_TEST_SUITE_P(
    Layouts, OwnOutputTest,
    ::testing::Values(OwnOutput{"PlatformToolsLinkToProgramFolder", "qt", true, "platform-tools/Redivovod.dist"},
                      OwnOutput{"QtRuntimeFolderIsProgramFolder", ".", false, "Redivovod.dist"},
                      OwnOutput{"QtRuntimeFolderIsTheDistribution", "Redivovod.dist", false, "Redivovod.dist"}),
    row_name<OwnOutput>);

// --- the installer script -----------------------------------------------

struct Template {
    const char* name;
    QByteArray text;
    QByteArray script;
    // Null keeps the name that SetUp put into the environment, "Line Tools".
    const char* publisher = nullptr;  // overrides the publisher's name
};
void PrintTo(const Template& row, std::ostream* os) { *os << row.name; }

class TemplateTest : public PackagingTest, public ::testing::WithParamInterface<Template> {};

TEST_P(TemplateTest, FillsTheScript)
{
    const Template& t = GetParam();
    if (t.publisher)
        env_.insert(QStringLiteral("REDIVOVOD_PUBLISHER_NAME"), QString::fromUtf8(t.publisher));
    // With this folder in place, a no to the first question leads straight to the script without
    // running the tool.
    make_folder(dist());
    write_file(template_file(), t.text);
    // An earlier, longer script is replaced as a whole.
    write_file(script(), QByteArray("; an installer script from an earlier run\r\n").repeated(20));
    const PackagingRun r = run("n\ny\n");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    // Compared byte for byte, so a wrong line end or a rest of the longer earlier script would
    // fail the test.
    EXPECT_EQ(read_file(script()), t.script);
    EXPECT_EQ(recorded_args(compiler_args()), QStringList{script()});
}

// With 8-byte pointers the placeholder becomes nothing and the line stays active; with 4-byte
// pointers the line becomes "; ArchitecturesAllowed=x64", a comment in the installer script.
const QByteArray kDisableX64 = sizeof(void*) == 8 ? "" : "; ";

// LF, CRLF and a lone CR each become CRLF, so "B=2\rC=3\r\n\nD=4" keeps its empty line, and no
// line end is added after D=4. The publisher's name is filled in before the URL, so a name that is
// itself %APPPUBLISHERURL% is replaced again. "%APPNAME " without its closing percent sign is left
// alone.
INSTANTIATE_TEST_SUITE_P(
    Placeholders, TemplateTest,
    ::testing::Values(
        Template{"PlaceholderTwice", "AppName=%APPNAME%\nDefaultGroupName=%APPNAME%\n",
                 "AppName=Redivovod\r\nDefaultGroupName=Redivovod\r\n"},
        Template{"NoPlaceholdersAllLineEndsBecomeCrLf", "[Setup]\nA=1\r\nB=2\rC=3\r\n\nD=4",
                 "[Setup]\r\nA=1\r\nB=2\r\nC=3\r\n\r\nD=4"},
        Template{"ExecIsTheNameWithoutExtension", "{app}\\%APPEXEC%.exe", "{app}\\Redivovod.exe"},
        Template{"VersionAndPublisher", "%APPVERSION% %APPPUBLISHER% %APPPUBLISHERURL%",
                 "1.0.0.5 Line Tools https://line.test/"},
        Template{"LaterPlaceholderInAnEarlierValueIsReplaced", "%APPPUBLISHER%", "https://line.test/",
                 "%APPPUBLISHERURL%"},
        Template{"DisableX64ByPointerWidth", "%DISABLEX64%ArchitecturesAllowed=x64\n",
                 kDisableX64 + "ArchitecturesAllowed=x64\r\n"},
        Template{"UnknownPlaceholderStays", "%APPNAME %APPDATE% %%\n", "%APPNAME %APPDATE% %%\r\n"},
        Template{"Empty", "", ""}),
    row_name<Template>);

TEST_F(PackagingTest, BuildDateIsTodaysLocalDate)
{
    make_folder(dist());
    write_file(template_file(), "OutputBaseFilename=setup-%APPBUILDDATE%");
    // The date is taken before and after the run, and either one is accepted, so a run across
    // midnight does not fail.
    const QByteArray before = QDate::currentDate().toString(QStringLiteral("yyyyMMdd")).toLatin1();
    const PackagingRun r = run("n\ny\n");
    const QByteArray after = QDate::currentDate().toString(QStringLiteral("yyyyMMdd")).toLatin1();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    const QByteArray text = read_file(script());
    EXPECT_TRUE(text == "OutputBaseFilename=setup-" + before || text == "OutputBaseFilename=setup-" + after)
        << text.toStdString();
}

TEST_F(PackagingTest, ShippedTemplateFillsEveryPlaceholder)
{
    // The template is left as SetUp copied it, so this checks the real one and not a text made for
    // the test.
    make_folder(dist());
    const PackagingRun r = run("n\ny\n");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    QByteArray text = read_file(script());
    EXPECT_TRUE(text.contains("AppName=Redivovod\r\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("Source: \"Redivovod.dist\\*\""));
    // The other placeholders all begin with %APP, so one search covers them; %DISABLEX64% does not
    // and needs its own.
    EXPECT_FALSE(text.contains("%APP")) << text.toStdString();
    EXPECT_FALSE(text.contains("%DISABLEX64%"));
    // With each CRLF taken out, a line feed that is left had no carriage return before it. The
    // replacement changes text itself, so this check comes last.
    EXPECT_FALSE(text.replace("\r\n", "").contains('\n'));
}

// ANSI code page: the locale's character set, which also holds the bytes of
// the environment. scripts/install-deps.sh makes the locales the machine lacks.
struct AnsiCase {
    const char* name;
    const char* locale;
    QByteArray text;       // the template
    // Kept as bytes because they need not be valid in the character set of this test process.
    QByteArray publisher;  // the publisher's name in the environment, as bytes
    bool ok;
    QByteArray script;             // written when ok
    // The variable or the file whose bytes could not be read as text.
    const char* failure = nullptr;  // named by the message when not ok
};
void PrintTo(const AnsiCase& row, std::ostream* os) { *os << row.name; }

bool locale_exists(const char* name)
{
    // Asks for the character type category only and leaves the locale of this process as it is.
    const locale_t loc = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0))
        return false;
    freelocale(loc);
    return true;
}

class AnsiTest : public PackagingTest, public ::testing::WithParamInterface<AnsiCase> {};

TEST_P(AnsiTest, ReadsAndWritesTheLocaleCharacterSet)
{
    const AnsiCase& c = GetParam();
    if (!locale_exists(c.locale))
        GTEST_SKIP() << "the locale " << c.locale << " is missing here (scripts/install-deps.sh makes it)";
    // LC_ALL takes precedence over LANG and the single LC_ variables, so the machine's own
    // settings do not matter.
    env_.insert(QStringLiteral("LC_ALL"), QLatin1String(c.locale));
    // Goes through the shell lines that run() writes, and so replaces the name that SetUp put into
    // env_.
    set_env_bytes("REDIVOVOD_PUBLISHER_NAME", c.publisher);
    make_folder(dist());
    write_file(template_file(), c.text);
    // A failure must come before the earlier script is opened for writing.
    const QByteArray earlier = "; earlier script\r\n\xe9\r\n";
    // Written for every row: a successful run must replace it, a failed one must leave these exact
    // bytes.
    write_file(script(), earlier);
    const PackagingRun r = run("n\ny\n");
    ASSERT_TRUE(r.finished);
    if (c.ok) {
        EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
        EXPECT_EQ(read_file(script()), c.script);
        EXPECT_EQ(recorded_args(compiler_args()), QStringList{script()});
    } else {
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.err.contains(c.failure)) << r.err.toStdString();
        EXPECT_EQ(read_file(script()), earlier);
        // The failure also comes before the compiler is started.
        EXPECT_FALSE(exists(compiler_args()));
    }
}

// The same letter is \xe9 in Latin-1 and \xc3\xa9 in UTF-8. In the row ValueNotUtf8 the byte \xe9
// opens a three-byte sequence, but a plain "t" follows, so the value cannot be read and the
// message names the variable. In InvalidUtf8 the bad byte is in the template, and the message
// names that file.
INSTANTIATE_TEST_SUITE_P(
    Encodings, AnsiTest,
    ::testing::Values(
        AnsiCase{"Latin1BytesAndValueInLatin1", "en_US.ISO-8859-1", "Caf\xe9 %APPPUBLISHER%\n", "Soci\xe9t\xe9", true,
                 "Caf\xe9 Soci\xe9t\xe9\r\n"},
        // Every byte is a Latin-1 character: the UTF-8 bytes of one Chinese
        // character are three of them, and are written back as they came.
        AnsiCase{"Utf8BytesInLatin1AreLatin1Characters", "en_US.ISO-8859-1", "%APPPUBLISHER%\n", "\xe4\xb8\xad", true,
                 "\xe4\xb8\xad\r\n"},
        AnsiCase{"ValueAndTextInGb18030", "zh_CN.GB18030", "\xb9\xab\xcb\xbe: %APPPUBLISHER%\n", "\xd6\xd0\xce\xc4",
                 true, "\xb9\xab\xcb\xbe: \xd6\xd0\xce\xc4\r\n"},
        AnsiCase{"Utf8Text", "C.UTF-8", "Caf\xc3\xa9 %APPPUBLISHER%\n", "\xe4\xb8\xad", true,
                 "Caf\xc3\xa9 \xe4\xb8\xad\r\n"},
        AnsiCase{"ValueNotUtf8", "C.UTF-8", "%APPPUBLISHER%\n", "Soci\xe9t\xe9", false, "", "REDIVOVOD_PUBLISHER_NAME"},
        AnsiCase{"InvalidUtf8", "C.UTF-8", "Caf\xe9\n", "Line Tools", false, "", "Redivovod.iss.template"}),
    row_name<AnsiCase>);

// --- template and compiler checks ---------------------------------------

struct Missing {
    const char* name;
    bool template_present;
    bool compiler_present;
    // Tells which of the two messages is expected; the run writes only one even when both files
    // are absent.
    bool template_message;  // else the compiler message
    bool default_path = false;  // the compiler path left at its default
};
void PrintTo(const Missing& row, std::ostream* os) { *os << row.name; }

class MissingTest : public PackagingTest, public ::testing::WithParamInterface<Missing> {};

TEST_P(MissingTest, WritesOneMessageAndLeavesTheScript)
{
    const Missing& m = GetParam();
    // Both paths contain blanks, and the message must show the path in full.
    const QString no_compiler = m.default_path ? QStringLiteral("C:\\Program Files (x86)\\Inno Setup 6\\ISCC.exe")
                                               : root() + QStringLiteral("/Inno Setup 6/ISCC.exe");
    if (!m.template_present) {
        ASSERT_TRUE(QFile::remove(template_file()));
    }
    // Without the variable the program falls back to its built-in path, which is not there on this
    // system. This is asked first, so compiler_present plays no part in such a row.
    if (m.default_path)
        env_.remove(QStringLiteral("REDIVOVOD_INSTALLER_COMPILER"));
    else if (!m.compiler_present)
        env_.insert(QStringLiteral("REDIVOVOD_INSTALLER_COMPILER"), no_compiler);
    make_folder(dist());
    write_file(script(), "; earlier script\r\n");
    const PackagingRun r = run("n\ny\n");
    ASSERT_TRUE(r.finished);
    // An absent template or compiler is reported on standard error but does not count as a failure
    // of the mode.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kBuildQuestion + kCompileQuestion);
    const QString message =
        m.template_message
            ? QStringLiteral("The template file \"%1\" does not exist.\n").arg(template_file())
            : QStringLiteral("The compiler \"%1\" does not exist. Please check if Inno Setup is installed. You can "
                             "download it at https://installer.test/get\n")
                  .arg(no_compiler);
    // The whole error output is compared, so a second message would fail the test.
    EXPECT_EQ(QString::fromUtf8(r.err), message);
    EXPECT_EQ(read_file(script()), QByteArray("; earlier script\r\n"));
    EXPECT_FALSE(exists(compiler_args()));
}

// With both absent, only the template is named, which shows that it is checked before the
// compiler.
INSTANTIATE_TEST_SUITE_P(Checks, MissingTest,
                         ::testing::Values(Missing{"TemplateMissing", false, true, true},
                                           Missing{"CompilerMissing", true, false, false},
                                           Missing{"BothMissingTemplateFirst", false, false, true},
                                           Missing{"CompilerAtItsDefaultPathMissing", true, false, false, true}),
                         row_name<Missing>);

TEST_F(PackagingTest, FailingCompilerStillEndsWithExitCodeZero)
{
    // Passed on through the environment: the fake compiler records its arguments and then exits
    // with 7, which the program does not hand on as its own status.
    set_compiler_status(7);
    make_folder(dist());
    const PackagingRun r = run("n\ny\n");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    EXPECT_EQ(recorded_args(compiler_args()), QStringList{script()});
    // The compiler runs in root() and not in the program folder, so a bare file name would not
    // lead it to the script.
    EXPECT_TRUE(QFileInfo(script()).isAbsolute());
    EXPECT_TRUE(exists(script()));
}

TEST_F(PackagingTest, CompilerThatCannotStartEndsWithExitCodeOne)
{
    // The file stays in place without its execute bits, so it passes the check for existence and
    // fails only when it is started. That gives exit code 1, unlike a compiler that runs and fails
    // or one that does not exist.
    ASSERT_TRUE(QFile::setPermissions(compiler(), QFile::ReadOwner | QFile::WriteOwner));
    make_folder(dist());
    const PackagingRun r = run("n\ny\n");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err, QByteArray());
    // The script is written before the compiler is started, so it is there although the start
    // failed.
    EXPECT_TRUE(exists(script()));
}

}  // namespace
