#include "app/main_runner.h"
#include "support/file_names.h"
#include "support/platform/file_lock.h"
#include "support/platform/program_folder.h"
#include "support/platform/std_streams.h"
#include "support/platform/temp_folder.h"
#include "support/program_info.h"
#include "support/settings.h"
#include "support/signing.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// typeid on a reference to a polymorphic class gives the type that was thrown, not std::exception.
// The GNU ABI returns that name mangled, so it is demangled when possible.
std::string type_name(const std::exception& e)
{
#if defined(__GNUG__)
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    if (status == 0 && name) {
        std::string result(name);
        // __cxa_demangle allocates the buffer with malloc, so free has to release it.
        std::free(name);
        return result;
    }
#endif
    return typeid(e).name();
}

// Where an unhandled error arose, for its description.
const char* g_where = "start-up";

int report_unhandled(const std::string& kind, const std::string& text)
{
    std::fprintf(stderr, "Unhandled error in %s: %s: %s\n", g_where, kind.c_str(), text.c_str());
    std::fflush(stderr);
    return 1;
}

QtMessageHandler g_default_qt_messages = nullptr;

// Qt ends the process by abort on a fatal message (no display, for one);
// that is an unhandled error like any other: one line and exit code 1.
void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtFatalMsg) {
        g_default_qt_messages(type, context, message);
        return;
    }
    report_unhandled("Qt fatal error", message.simplified().toStdString());
    std::fflush(stdout);
    std::_Exit(1);
}

// Kept open and locked for the life of the process; never closed.
int f_lock = -1;

}  // namespace

int main(int argc, char** argv)
{
    g_default_qt_messages = qInstallMessageHandler(on_qt_message);
    try {
        platform::bind_missing_std_streams();
        platform::survive_broken_pipes();

        use_locale_character_set();
        const QString folder = file_name_text(platform::program_folder(), "The program folder");
        set_program_info(make_program_info(folder));

        QCoreApplication::addLibraryPath(QDir(folder).filePath(settings::qt_plugin_folder()));

        const QString lock_name = calculate_md5(program_info().file_path).left(16) + QStringLiteral(".lock");
        const std::string lock_path = platform::temp_folder() + "/" + lock_name.toStdString();
        f_lock = platform::open_lock_file(lock_path);

        if (!platform::flock(f_lock, platform::LOCK_EX | platform::LOCK_NB)) {
            QApplication app(argc, argv);
            QMessageBox msg;
            msg.setIcon(QMessageBox::Warning);
            msg.setText(QStringLiteral("The application is already running."));
            msg.setWindowTitle(QStringLiteral("Warning"));
            msg.setStandardButtons(QMessageBox::Cancel);
            msg.exec();
            return 1;
        }

        MainRunner runner;
        if (argc > 1 && std::strcmp(argv[1], "--build") == 0) {
            g_where = "packaging mode";
            runner.build();
            return 0;
        }
        g_where = "normal mode";
        const int code = runner.run(argc, argv);
        // The polling thread is never waited for: end the process here, with
        // the lock released by the system.
        std::fflush(stdout);
        std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
        // _Exit skips the leak check that the sanitizer runs at exit.
        __lsan_do_leak_check();
#endif
        std::_Exit(code);
    } catch (const std::exception& e) {
        return report_unhandled(type_name(e), e.what());
    } catch (...) {
        std::fprintf(stderr, "Unhandled error in %s: unknown exception\n", g_where);
        std::fflush(stderr);
        return 1;
    }
}
