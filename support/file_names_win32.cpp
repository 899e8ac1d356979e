#include "file_names.h"

void use_locale_character_set() {}

QString file_name_text(const std::string& name, const std::string&) { return QString::fromStdString(name); }
