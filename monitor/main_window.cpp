/*
 * Builds the tray icon with its one-entry menu, creates the floating window, and only then starts
 * the polling thread, whose changes arrive here as a signal. Leaving by the menu clears the
 * running flag, closes the window, ends processes that carry the adb image name and quits the
 * application. The destructor waits for the polling thread before it frees the window.
 */
#include "main_window.h"

#include "floating_window.h"
#include "support/console.h"
#include "support/platform/process_list.h"
#include "support/platform/values.h"
#include "support/program_info.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>

#include <exception>
#include <utility>

// Tray icon, menu, and the orderly stop.

MainWindow::MainWindow(const QString& app_name, const QString& app_version)
    : QSystemTrayIcon(QIcon(program_info().folder + QStringLiteral("/favicon.ico")), nullptr)
{
    this->app_name = app_name;
    this->app_version = app_version;
    running = true;
    floating_window = nullptr;
    current_device_no_connection = DeviceIdentity{0, QString()};
    current_device_property = current_device_no_connection;

    setToolTip(QStringLiteral("正在监听设备连接"));
    tray_menu = std::make_unique<QMenu>();
    const std::pair<QString, void (MainWindow::*)()> action_list[] = {
        {QStringLiteral("退出程序"), &MainWindow::exit},
    };
    for (const auto& [text, handler] : action_list) {
        auto* action = new QAction(text, this);
        // Qt has no handler for exceptions escaping a slot; report and keep running.
        connect(action, &QAction::triggered, this, [this, handler = handler] {
            try {
                (this->*handler)();
            } catch (const std::exception& e) {
                write_stderr_line(QString::fromUtf8(e.what()));
            }
        });
        tray_menu->addAction(action);
    }
    // The icon does not take ownership of the menu; tray_menu keeps it alive.
    setContextMenu(tray_menu.get());
    show();

    init();
    // Connected before polling starts, so the first change has a receiver. The polling thread
    // emits the signal, and the automatic connection queues the slot onto this object's thread,
    // where widgets may be touched.
    connect(this, &MainWindow::signal_on_current_device_changed, this, &MainWindow::on_current_device_changed);
    start_polling();
}

MainWindow::~MainWindow()
{
    // The polling thread calls members through this, so it must have returned before anything is
    // freed.
    stop_polling();
    delete floating_window;
}

void MainWindow::init()
{
    if (!floating_window)
        floating_window = new FloatingWindow();
}

void MainWindow::exit()
{
    running = false;
    if (floating_window)
        floating_window->close();
    exit_cleanup();
    QApplication::quit();
}

void MainWindow::exit_cleanup()
{
    const QString adb = QString::fromLatin1(platform::kAdbImageName);
    for (const platform::ProcessId pid : platform::process_ids()) {
        try {
            const platform::ProcessInfo process = platform::process_info(pid);
            if (QString::fromStdString(process.image_name).toLower() == adb)
                platform::terminate_process(process);
        } catch (const platform::ProcessError& e) {
            // Failures of other kinds skip that one process and the scan goes on; Other ends it
            // and reaches the caller.
            if (e.kind() == platform::ProcessError::Kind::Other)
                throw;
        }
    }
}
