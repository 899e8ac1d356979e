/*
 * Keeps one process-wide ProgramInfo without a lock, so it must be set before other threads read
 * it.
 */
#include "program_info.h"

#include "settings.h"

#include <QDir>

namespace {
ProgramInfo g_info;
}

void set_program_info(const ProgramInfo& info) { g_info = info; }

const ProgramInfo& program_info() { return g_info; }

ProgramInfo make_program_info(const QString& folder)
{
    ProgramInfo info;
    info.folder = folder;
    info.name = QStringLiteral("Redivovod");
    // The extension must bring its own dot; none is added here.
    info.file_path = folder + QDir::separator() + info.name + settings::program_file_extension();
    return info;
}
