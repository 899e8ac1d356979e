#pragma once

#include <QString>

// The program's settings: a compile-time default (cmake/settings.cmake) that
// the environment variable REDIVOVOD_<NAME> overrides when it is set, except
// the program file extension, which is the build's alone. A value that is
// not valid text in the environment's encoding is an error
// (std::runtime_error naming the variable).
namespace settings {

QString mes_host();
// The MES port: 8814 unless REDIVOVOD_MES_PORT names another (a stand-in on loopback).
QString mes_port();
// Empty when not configured; never printed or shown anywhere.
QString mes_signing_key();
QString publisher_name();
QString publisher_url();
QString user_agent();
QString program_file_extension();
QString qt_runtime_folder();
QString qt_plugin_folder();
QString packaging_tool();
QString copyright();
QString installer_download_url();
QString installer_compiler();

}  // namespace settings
