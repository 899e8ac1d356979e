// The Linux packaging tool run by the packaging mode, and the program
// started from the distribution folder it makes.
#include "packaging_fixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

TEST_F(PackagingTest, RealToolMakesADistributionTheProgramStartsFrom)
{
    env_.insert(QStringLiteral("REDIVOVOD_PACKAGING_TOOL"), QStringLiteral(REDIVOVOD_SOURCE_DIR "/tools/package-linux.sh"));
    env_.insert(QStringLiteral("REDIVOVOD_PACKAGING_BUILD_DIR"), QStringLiteral(REDIVOVOD_PACKAGING_BUILD_DIR));
    // Fake platform tools travel into the distribution, so the started
    // program never runs the machine's own adb.
    ASSERT_TRUE(QDir().mkpath(in_folder(QStringLiteral("platform-tools"))));
    for (const char* tool : {"adb", "fastboot"})
        write_executable(in_folder(QStringLiteral("platform-tools/") + QLatin1String(tool)), "#!/bin/sh\nexit 1\n");

    // A first build from scratch takes a while.
    const PackagingRun r = run("y\nn\n", 270000);
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(r.exit_code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.endsWith("Compile setup program? [Y/n]: ")) << r.out.toStdString();
    const QString program = in_dist(QStringLiteral("Redivovod"));
    ASSERT_TRUE(QFileInfo(program).isExecutable()) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(exists(in_dist(QStringLiteral("platform-tools/adb"))));
    EXPECT_TRUE(exists(in_dist(QStringLiteral("KVR71460005.REGEXP"))));

    // The dynamic linker takes Qt from the distribution's lib folder.
    QProcess ldd;
    ldd.start(QStringLiteral("ldd"), {program});
    ASSERT_TRUE(ldd.waitForFinished(60000));
    const QString libraries = QString::fromLocal8Bit(ldd.readAllStandardOutput());
    for (const char* lib : {"libQt5Core.so.5", "libQt5Gui.so.5", "libQt5Widgets.so.5"})
        EXPECT_TRUE(libraries.contains(QStringLiteral("%1 => %2/lib/%1").arg(QLatin1String(lib), dist())))
            << lib << "\n" << libraries.toStdString();
    EXPECT_FALSE(libraries.contains(QStringLiteral("not found"))) << libraries.toStdString();

    // The packaging mode of the packaged program.
    QProcessEnvironment env = env_;
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root() + QStringLiteral("/config"));
    QProcess packaged;
    packaged.setProcessEnvironment(env);
    packaged.start(program, {QStringLiteral("--build")});
    ASSERT_TRUE(packaged.waitForStarted(30000));
    packaged.write("n\n");
    packaged.closeWriteChannel();
    ASSERT_TRUE(packaged.waitForFinished(60000));
    EXPECT_EQ(packaged.exitCode(), 0) << packaged.readAllStandardError().toStdString();
    EXPECT_EQ(packaged.readAllStandardOutput(), QByteArray("Build? [Y/n]: "));

    // The normal mode loads its platform plug-in from the distribution.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_DEBUG_PLUGINS"), QStringLiteral("1"));
    QProcess tray;
    tray.setProcessEnvironment(env);
    tray.setStandardInputFile(QProcess::nullDevice());
    tray.setStandardOutputFile(QProcess::nullDevice());
    tray.start(program, QStringList());
    ASSERT_TRUE(tray.waitForStarted(30000));
    const QByteArray plugin =
        QStringLiteral("loaded library \"%1/qt/plugins/platforms/libqoffscreen.so\"").arg(dist()).toUtf8();
    QByteArray err;
    QElapsedTimer waited;
    waited.start();
    while (!err.contains(plugin) && tray.state() == QProcess::Running && waited.elapsed() < 60000) {
        tray.waitForReadyRead(1000);
        err += tray.readAllStandardError();
    }
    err += tray.readAllStandardError();
    tray.kill();
    tray.waitForFinished(30000);
    EXPECT_TRUE(err.contains(plugin)) << err.toStdString();
}

}  // namespace
