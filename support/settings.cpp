#include "settings.h"

#include "config/redivovod_config.h"
#include "support/platform/ansi_text.h"

#include <optional>
#include <string>

namespace settings {
namespace {

// The environment's text, decoded in its own encoding (the locale's
// character set on POSIX), not taken for UTF-8.
QString value(const char* name, const char* fallback)
{
    const std::optional<std::string> text = platform::environment_text(std::string("REDIVOVOD_") + name);
    return text ? QString::fromStdString(*text) : QString::fromUtf8(fallback);
}

}  // namespace

QString mes_host() { return value("MES_HOST", REDIVOVOD_DEFAULT_MES_HOST); }
QString mes_port() { return value("MES_PORT", "8814"); }
QString mes_signing_key() { return value("MES_SIGNING_KEY", ""); }
QString publisher_name() { return value("PUBLISHER_NAME", REDIVOVOD_DEFAULT_PUBLISHER_NAME); }
QString publisher_url() { return value("PUBLISHER_URL", REDIVOVOD_DEFAULT_PUBLISHER_URL); }
QString user_agent() { return value("USER_AGENT", REDIVOVOD_DEFAULT_USER_AGENT); }
// Fixed at build time: the lock file's name derives from it, so a start
// must not be able to pick another one.
QString program_file_extension() { return QStringLiteral(REDIVOVOD_DEFAULT_PROGRAM_FILE_EXTENSION); }
QString qt_runtime_folder() { return value("QT_RUNTIME_FOLDER", REDIVOVOD_DEFAULT_QT_RUNTIME_FOLDER); }
QString qt_plugin_folder() { return value("QT_PLUGIN_FOLDER", REDIVOVOD_DEFAULT_QT_PLUGIN_FOLDER); }
QString packaging_tool() { return value("PACKAGING_TOOL", REDIVOVOD_DEFAULT_PACKAGING_TOOL); }
QString copyright() { return value("COPYRIGHT", REDIVOVOD_DEFAULT_COPYRIGHT); }
QString installer_download_url() { return value("INSTALLER_DOWNLOAD_URL", REDIVOVOD_DEFAULT_INSTALLER_DOWNLOAD_URL); }
QString installer_compiler() { return value("INSTALLER_COMPILER", REDIVOVOD_DEFAULT_INSTALLER_COMPILER); }

}  // namespace settings
