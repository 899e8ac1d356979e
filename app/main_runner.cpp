#include "main_runner.h"

#include "interrupt_notifier.h"
#include "monitor/main_window.h"
#include "support/console.h"
#include "support/platform/autostart.h"
#include "support/platform/interrupt.h"
#include "support/platform/values.h"
#include "support/program_info.h"
#include "support/settings.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace {

void put_first_on_path(const QString& tools)
{
    const QChar separator = QLatin1Char(platform::kPathListSeparator);
    if (tools.contains(separator)) {
        // It would split into another folder and a relative entry.
        write_stderr_line(QStringLiteral("PATH is left unchanged: the folder %1 contains the PATH list separator %2")
                              .arg(tools, separator));
        return;
    }
#ifdef _WIN32
    const QString path = tools + separator + qEnvironmentVariable("PATH");
    // The wide call: an ANSI round trip would mangle folders outside the code page.
    if (_wputenv_s(L"PATH", reinterpret_cast<const wchar_t*>(path.utf16())) != 0)
        throw std::runtime_error("PATH could not be set");
#else
    // Bytes: the entries are file names, and one that is not valid text in
    // the locale's character set would not survive a round trip through text.
    QByteArray path = QFile::encodeName(tools);
    // An empty entry in a POSIX PATH means the current folder; don't add one.
    if (const QByteArray old_path = qgetenv("PATH"); !old_path.isEmpty())
        path += platform::kPathListSeparator + old_path;
    if (!qputenv("PATH", path))
        throw std::runtime_error("PATH could not be set");
#endif
}

}  // namespace

MainRunner::MainRunner()
    : interrupt_(std::make_unique<platform::InterruptHandOver>())
{
    app_name = QStringLiteral("Redivovod");
    app_version = QStringLiteral("1.0.0.5");
    app_publisher = settings::publisher_name();
    app_publisher_url = settings::publisher_url();
}

// The notifier goes first: its callback uses this object, and it watches a handle of interrupt_,
// which as a member outlives this body.
MainRunner::~MainRunner()
{
    // The tray object must go before the application object it lives in.
    interrupt_notifier_.reset();
    window.reset();
    application.reset();
}

std::optional<bool> MainRunner::add_startup(const QString& entry_name, const QString& exe_path)
{
    if (!QFileInfo::exists(exe_path))
        return std::nullopt;
    return platform::autostart_set(entry_name.toStdString(), QDir::toNativeSeparators(exe_path).toStdString());
}

bool MainRunner::del_startup(const QString& entry_name) { return platform::autostart_delete(entry_name.toStdString()); }

int MainRunner::run(int& argc, char** argv)
{
    const ProgramInfo& info = program_info();
    const QString folder = QFileInfo(info.file_path).path();
    const QString name = QFileInfo(info.file_path).completeBaseName();

    add_startup(name, folder + QLatin1Char('/') + name + QLatin1String(platform::kExecutableSuffix));

    put_first_on_path(
        QDir::toNativeSeparators(QDir::cleanPath(QDir(folder).absoluteFilePath(QStringLiteral("platform-tools")))));

    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

    application = std::make_unique<QApplication>(argc, argv);
    // A tray tool lives on when its floating window closes.
    QApplication::setQuitOnLastWindowClosed(false);
    interrupt_notifier_ = std::make_unique<InterruptNotifier>(interrupt_->native_handle(),
                                                              [this] { take_pending_interrupts(); });

    // An interrupt that came before the tray object is handled as such.
    take_pending_interrupts();
    window = std::make_unique<MainWindow>(app_name, app_version);
    return application->exec();
}

void MainRunner::_handle_interrupt(int, void*)
{
    write_stderr_line(QStringLiteral("Exit."));
    handle_interrupt();
}

// Without a window the throw is caught right here, so the interrupt is only reported on stderr and
// the caller goes on. Packaging mode creates no window and takes this way.
void MainRunner::handle_interrupt()
{
    try {
        if (!window)
            throw std::runtime_error("There is no tray object to exit.");
        window->exit();
    } catch (const std::exception& e) {
        write_stderr_line(QString::fromUtf8(e.what()));
    }
}

void MainRunner::take_pending_interrupts()
{
    // The count is fetched once and the handler runs that often: 2 pending interrupts give two
    // calls, 0 gives none.
    for (int n = interrupt_->take_pending(); n > 0; --n)
        _handle_interrupt(SIGINT, nullptr);
}
