# Compile-time defaults of the program's settings. Each one but the program
# file extension can be overridden at run time by the environment variable
# REDIVOVOD_<NAME> (see README).
if(WIN32)
  set(_default_program_ext ".exe")
  # The Windows packaging tool is installed separately (see tools/README.md).
  set(_default_packaging_tool "")
else()
  set(_default_program_ext "")
  set(_default_packaging_tool "${PROJECT_SOURCE_DIR}/tools/package-linux.sh")
endif()

set(REDIVOVOD_MES_HOST "127.0.0.1" CACHE STRING "Host name or address of the plant MES")
set(REDIVOVOD_PUBLISHER_NAME "Redivovod Team" CACHE STRING "Publisher name")
set(REDIVOVOD_PUBLISHER_URL "https://redivovod.example.com/" CACHE STRING "Publisher web address")
set(REDIVOVOD_USER_AGENT "Redivovod-HTTP/1.0" CACHE STRING "Default User-Agent token of the HTTP client")
set(REDIVOVOD_PROGRAM_FILE_EXTENSION "${_default_program_ext}" CACHE STRING "Extension of the program file path")
set(REDIVOVOD_QT_RUNTIME_FOLDER "qt" CACHE STRING "Folder of the distribution that holds the Qt runtime")
set(REDIVOVOD_QT_PLUGIN_FOLDER "qt/plugins" CACHE STRING "Qt plug-in folder, relative to the program folder")
set(REDIVOVOD_PACKAGING_TOOL "${_default_packaging_tool}" CACHE STRING "Packaging tool started in --build mode")
set(REDIVOVOD_COPYRIGHT "Copyright (C) 2026 Redivovod Team" CACHE STRING "Copyright text handed to the packaging tool")
set(REDIVOVOD_INSTALLER_DOWNLOAD_URL "https://jrsoftware.org/isdl.php" CACHE STRING "Where the installer compiler can be downloaded")
set(REDIVOVOD_INSTALLER_COMPILER "C:\\Program Files (x86)\\Inno Setup 6\\ISCC.exe" CACHE STRING "Installer compiler")

# C string literals of the values for the generated header.
foreach(_name MES_HOST PUBLISHER_NAME PUBLISHER_URL USER_AGENT PROGRAM_FILE_EXTENSION QT_RUNTIME_FOLDER
              QT_PLUGIN_FOLDER PACKAGING_TOOL COPYRIGHT INSTALLER_DOWNLOAD_URL INSTALLER_COMPILER)
  string(REPLACE "\\" "\\\\" _value "${REDIVOVOD_${_name}}")
  string(REPLACE "\"" "\\\"" _value "${_value}")
  set(REDIVOVOD_C_${_name} "${_value}")
endforeach()

configure_file(${PROJECT_SOURCE_DIR}/config/redivovod_config.h.in
               ${PROJECT_BINARY_DIR}/config/redivovod_config.h @ONLY)
