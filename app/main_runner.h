#pragma once

#include <QString>

#include <memory>
#include <optional>

class QApplication;
class MainWindow;
class InterruptNotifier;

namespace platform {
class InterruptHandOver;
}

// Runs the program once the single-instance lock is held: the normal tray
// mode (`run`) or the packaging mode (`build`).
class MainRunner {
public:
    MainRunner();
    ~MainRunner();

    void _copy_files_and_directories(const QString& src, const QString& dst);
    // None when nothing exists at exe_path, else whether the entry was written.
    static std::optional<bool> add_startup(const QString& entry_name, const QString& exe_path);
    static bool del_startup(const QString& entry_name);
    // Returns the event loop's exit code. argc must outlive the application.
    int run(int& argc, char** argv);
    void build();
    void _handle_interrupt(int _signal, void* _frame);
    void handle_interrupt();

    // Runs the interrupt handler for interrupts delivered since the last
    // call; for code paths without an event loop (packaging mode).
    void take_pending_interrupts();

    QString app_name;
    QString app_version;
    QString app_publisher;
    QString app_publisher_url;
    std::unique_ptr<QApplication> application;
    std::unique_ptr<MainWindow> window;

private:
    std::unique_ptr<platform::InterruptHandOver> interrupt_;
    std::unique_ptr<InterruptNotifier> interrupt_notifier_;
};
