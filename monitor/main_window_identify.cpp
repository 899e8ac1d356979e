#include "main_window.h"

#include "support/shell_execution.h"

#include <QRegularExpression>

// Identification over USB, fastboot and adb.

namespace {

// The first (leftmost) match's group, or the empty text. Only stdout counts:
// a time-out, undecodable output or a missing tool leaves it empty, and the
// exit status is not looked at.
QString first_group(const QString& command, double timeout, const QRegularExpression& pattern)
{
    const ShellResult result =
        ShellExecution::exec(command, ShellStream::capture(), ShellStream::capture(), timeout);
    const QRegularExpressionMatch match = pattern.match(result.stdout_text().value_or(QString()));
    return match.hasMatch() ? match.captured(1) : QString();
}

}  // namespace

QString MainWindow::get_barcode()
{
    // (*LF): the three unbracketed dots of the head match anything but a line feed.
    static const QRegularExpression pattern(
        QStringLiteral("(*LF)Converted string: 02.Y.QZ.([0-9A-Z.]+[0-9]{6})"));
    return first_group(QStringLiteral("adb shell zezo_ft read -main_pcbid"), 1.5, pattern);
}

QString MainWindow::get_chip_id()
{
    // Unicode properties: any white space may stand between serial and word.
    static const QRegularExpression pattern(QStringLiteral("([0-9A-Za-z]{16,32})\\s*fastboot"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    return first_group(QStringLiteral("fastboot devices"), 1.0, pattern);
}
