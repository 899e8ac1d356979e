#pragma once

#include <QString>

// The three path values the start-up fixes once; every other path of the
// program derives from them.
struct ProgramInfo {
    QString folder;     // program folder, links resolved, no trailing separator
    QString file_path;  // folder + "/" + name + program file extension
    QString name;       // "Redivovod"
};

// Fixed by the start-up (and by tests) before anything reads it.
void set_program_info(const ProgramInfo& info);
const ProgramInfo& program_info();

// ProgramInfo for a program folder with the configured program file extension.
ProgramInfo make_program_info(const QString& folder);
