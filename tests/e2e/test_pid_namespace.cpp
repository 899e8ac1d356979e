// The end-to-end tests let the program exit, and its exit ends every process
// named like the adb program that it can see: run from outside, they must
// leave such a process alone.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

TEST(EndToEndTests, LeaveAdbProcessesOutsideTheirNamespaceAlone)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString adb = dir.filePath(QStringLiteral("adb"));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), adb));
    QProcess outside;
    outside.start(adb, {QStringLiteral("300")});
    ASSERT_TRUE(outside.waitForStarted());

    // A test whose program exits through SIGINT, which ends adb processes.
    QProcess test;
    test.setProcessChannelMode(QProcess::MergedChannels);
    test.start(QStringLiteral(E2E_FRAME_TEST),
               {QStringLiteral("--gtest_filter=FrameTest.MissingAutostartFolderIsNotCreatedAndTheStartGoesOn")});
    ASSERT_TRUE(test.waitForFinished(120000));
    const QByteArray output = test.readAll();
    if (output.contains("[  SKIPPED ]"))
        GTEST_SKIP() << output.toStdString();
    ASSERT_EQ(test.exitCode(), 0) << output.toStdString();
    ASSERT_TRUE(output.contains("[       OK ]")) << output.toStdString();

    EXPECT_FALSE(outside.waitForFinished(500)) << "the outside adb process was ended";
    outside.kill();
    outside.waitForFinished();
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
