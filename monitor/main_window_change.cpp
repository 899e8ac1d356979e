#include "main_window.h"

#include "floating_window.h"
#include "mes_error.h"
#include "support/console.h"
#include "support/program_info.h"
#include "support/utf8.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <optional>
#include <stdexcept>

// The device-change handler: what the operator sees for each change.

namespace {

QString connection_text(int device_type)
{
    switch (device_type) {
    case 1:
        return QStringLiteral("正在通过USB连接...");
    case 2:
        return QStringLiteral("正在通过FASTBOOT连接...");
    case 3:
        return QStringLiteral("正在通过ADB连接...");
    default:
        // An empty text tells the handler to leave the alert line as it is.
        return {};
    }
}

// A failed lookup's text: an MES error's whole, any other error's what().
QString error_text(const std::exception& e)
{
    if (const auto* mes = dynamic_cast<const MesError*>(&e))
        return QString::fromStdString(mes->text());
    return QString::fromUtf8(e.what());
}

// The MES sends text; anything else is shown in its JSON form, null as nothing.
QString record_text(const nlohmann::ordered_json& value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_null())
        return {};
    return QString::fromStdString(value.dump());
}

// A model file directly in the program folder, or none when MODEL could
// name anything else or the name is not a regular file: opening a FIFO
// would wait for a writer and stop the window.
std::optional<QString> model_file(const QString& model, const QString& suffix)
{
    if (model.contains(QLatin1Char('\\')) || model.contains(QLatin1Char('/')) || model.contains(QLatin1Char(':')) ||
        model.contains(QChar(0)))
        return std::nullopt;
    const QString folder = program_info().folder;
    const QString path = QDir(folder).filePath(model + suffix);
    const QFileInfo file(path);
    if (file.absolutePath() != QFileInfo(folder).absoluteFilePath() || !file.isFile())
        return std::nullopt;
    return path;
}

// The whole file is the pattern: strict UTF-8, a byte-order mark kept, CR LF
// and CR read as LF, nothing trimmed.
QRegularExpression read_identity_pattern(const QString& model)
{
    const std::optional<QString> path = model_file(model, QStringLiteral(".REGEXP"));
    if (!path)
        throw std::runtime_error("the model names no pattern file");
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("the pattern file cannot be read");
    const QByteArray bytes = file.readAll();
    file.close();

    std::optional<QString> decoded =
        decode_utf8_strict(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    if (!decoded)
        throw std::runtime_error("the pattern file is not UTF-8");
    QString text = *decoded;
    // The pair goes first; were single CRs replaced before it, each CR LF would turn into two line
    // feeds.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));

    // Like the identification patterns: \s and \d as Unicode knows them.
    QRegularExpression pattern(text, QRegularExpression::UseUnicodePropertiesOption);
    if (!pattern.isValid())
        throw std::runtime_error("the identity pattern is invalid");
    return pattern;
}

bool matches_at_start(const QRegularExpression& pattern, const QString& did)
{
    const QRegularExpressionMatch match =
        pattern.match(did, 0, QRegularExpression::NormalMatch, QRegularExpression::AnchoredMatchOption);
    // An engine that gave up (its match limit, say) has no answer either way.
    if (!match.isValid())
        throw std::runtime_error("the identity pattern could not be matched");
    return match.hasMatch();
}

}  // namespace

void MainWindow::on_current_device_changed(int device_type, QString device_id)
{
    // Qt has no handler for an exception that leaves a slot; nothing may.
    try {
        if (device_type == 0) {
            try {
                write_stdout_line(QStringLiteral("Device disconnected"));
                if (floating_window)
                    floating_window->hide_window();
            } catch (const std::exception& e) {
                write_stdout_line(QString::fromUtf8(e.what()));
            }
            return;
        }
        if (device_type < 0)
            return;

        std::optional<nlohmann::ordered_json> data;
        try {
            if (device_type <= 5) {
                write_stdout_line(QStringLiteral("Device connected"));
                if (floating_window)
                    floating_window->show_window();
                const QString text = connection_text(device_type);
                if (!text.isEmpty() && floating_window)
                    floating_window->set_alert(text);
            }
            data = lookup_info_from_mes(device_id);
        } catch (const std::exception& e) {
            data.reset();
            const QString text = error_text(e);
            write_stdout_line(text);
            if (floating_window)
                floating_window->set_alert(text);
        }
        if (!data) {
            write_stdout_line(QStringLiteral("获取数据失败"));
            return;
        }

        const nlohmann::ordered_json& record = *data;
        const TableRows table_data = {
            {QStringLiteral("BARCODE"), record_text(record.at("MAIN_BARCODE"))},
            {QStringLiteral("DID"), record_text(record.at("DID"))},
            {QStringLiteral("MODEL"), record_text(record.at("MODEL"))},
            {QStringLiteral("COLOR"), record_text(record.at("COLOR"))},
            {QStringLiteral("FIRMWARE"), record_text(record.at("FW_VER"))},
        };

        // A failure here is silent: what was shown before it stays.
        try {
            const QString model = record_text(record.at("MODEL"));
            if (floating_window)
                floating_window->set_table_data(table_data);
            if (floating_window)
                floating_window->set_image(model_file(model, QStringLiteral(".PNG")).value_or(QString()));
            const QRegularExpression pattern = read_identity_pattern(model);
            if (!record.at("DID").is_string())
                throw std::runtime_error("the DID is not text");
            const QString did = record_text(record.at("DID"));
            if (!matches_at_start(pattern, did)) {
                if (floating_window)
                    floating_window->set_alert(QStringLiteral("DID:%1与产品型号:%2不匹配，请检查~").arg(did, model));
                if (floating_window)
                    floating_window->set_image(
                        model_file(QStringLiteral("UNKNOWN"), QStringLiteral(".PNG")).value_or(QString()));
            }
        } catch (...) {
        }
    } catch (const std::exception& e) {
        write_stderr_line(QString::fromUtf8(e.what()));
    } catch (...) {
        write_stderr_line(QStringLiteral("Unknown error while handling a device change"));
    }
}
