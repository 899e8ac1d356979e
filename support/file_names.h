#pragma once

#include <QString>

#include <string>

// File names as the system gives and takes them. Qt turns them (and the
// environment and command lines) into bytes with its codec for the locale.

// POSIX: makes that codec the character set of the user's locale, as the
// rest of the system reads those bytes (Debian's Qt otherwise takes UTF-8
// whatever the locale says). Called before Qt converts anything. Throws
// std::runtime_error when Qt has no codec for it. Windows: nothing to do,
// as Qt uses the wide calls.
void use_locale_character_set();

// The text of a file name that the OS layer gives (POSIX: bytes; Windows:
// UTF-8), such that Qt gives back the same bytes for it. Throws
// std::runtime_error, starting with `what`, when there is no such text.
QString file_name_text(const std::string& name, const std::string& what);
