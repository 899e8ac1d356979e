// The tray object's set-up and stop, each asked for a second time.

#include "monitor/floating_window.h"
#include "monitor/main_window.h"
#include "own_pid_namespace.h"
#include "support/program_info.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

namespace {

// Relies on the base's SetUp having run first, and keeps the folder with the fake tools for as
// long as the tray object lives.
class TrayObject : public InOwnPidNamespace {
protected:
    void SetUp() override
    {
        InOwnPidNamespace::SetUp();
        // A skip in the base's SetUp returns from that function only, so it has to be asked for
        // here before anything is built.
        if (IsSkipped())
            return;
        ASSERT_TRUE(folder_.isValid());
        // Tools that find no device, so the polling thread changes nothing.
        QDir(folder_.path()).mkpath(QStringLiteral("platform-tools"));
        for (const char* tool : {"adb", "fastboot"}) {
            QFile file(folder_.filePath(QStringLiteral("platform-tools/") + QLatin1String(tool)));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\nexit 0\n");
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        }
        // The fake tools come ahead of installed ones in the search path. The path and the program
        // info are set before the tray object is made, so its construction already sees them.
        qputenv("PATH", (folder_.path() + QStringLiteral("/platform-tools:/usr/bin:/bin")).toLocal8Bit());
        set_program_info(make_program_info(folder_.path()));
        tray_ = std::make_unique<MainWindow>(QStringLiteral("Redivovod"), QStringLiteral("1.0.0.5"));
    }

    // A process named like the adb program, for the exit's walk to end.
    std::unique_ptr<QProcess> start_adb()
    {
        const QString adb = folder_.filePath(QStringLiteral("adb"));
        // The copy made in the first round serves the second too; QFile::copy does not overwrite
        // an existing file.
        if (!QFile::exists(adb))
            QFile::copy(QStringLiteral("/bin/sleep"), adb);
        auto process = std::make_unique<QProcess>();
        // 300 seconds far outlast the guard's 20 and the final wait's 10, so the process does not
        // end by itself within a round.
        process->start(adb, {QStringLiteral("300")});
        process->waitForStarted();
        return process;
    }

    QTemporaryDir folder_;
    std::unique_ptr<MainWindow> tray_;
};

TEST_F(TrayObject, SecondInitChangesNothing)
{
    FloatingWindow* const window = tray_->floating_window;
    ASSERT_NE(window, nullptr);
    // Comparing the whole list also catches an extra window that the floating_window pointer would
    // not show.
    const QWidgetList before = QApplication::topLevelWidgets();
    tray_->init();
    EXPECT_EQ(tray_->floating_window, window);
    EXPECT_EQ(QApplication::topLevelWidgets(), before);
    EXPECT_FALSE(window->isVisible());
}

TEST_F(TrayObject, SecondExitRepeatsEveryStep)
{
    for (const char* round : {"first", "second"}) {
        SCOPED_TRACE(round);
        const std::unique_ptr<QProcess> adb = start_adb();
        ASSERT_EQ(adb->state(), QProcess::Running);
        tray_->floating_window->show();
        // Quitting is asked for again: each event loop ends with 0.
        QTimer::singleShot(0, tray_.get(), [this] { tray_->exit(); });
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QApplication::exit(2); });
        // If the loop is not ended by exit(), the guard ends it with 2, and the check for 0 fails
        // instead of the test hanging.
        guard.start(20000);
        EXPECT_EQ(QApplication::exec(), 0);
        EXPECT_FALSE(tray_->running);
        EXPECT_FALSE(tray_->floating_window->isVisible());
        // The event loop may have seen it end already.
        EXPECT_TRUE(adb->state() == QProcess::NotRunning || adb->waitForFinished(10000))
            << "the adb process was not ended";
    }
}

}  // namespace

int main(int argc, char** argv)
{
    enter_own_pid_namespace();
    // The widgets made in SetUp need a QApplication, so it is built before the tests run and
    // outlives them.
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
