# Makes the program folder a runnable Windows folder: beside Redivovod.exe
# (and its resources, see resources/) the DLLs it needs on a clean machine.
# Qt finds its plug-ins in the folders beside the executable.
set(_runtime)
foreach(_dll libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_dll}
    OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${_path}" OR NOT EXISTS "${_path}")
    message(FATAL_ERROR "The MinGW runtime library ${_dll} was not found")
  endif()
  list(APPEND _runtime ${_path})
endforeach()

get_filename_component(_openssl_bin ${OPENSSL_INCLUDE_DIR}/../bin ABSOLUTE)
file(GLOB _openssl_dlls ${_openssl_bin}/libssl-*.dll ${_openssl_bin}/libcrypto-*.dll)
if(NOT _openssl_dlls)
  message(FATAL_ERROR "No OpenSSL DLLs in ${_openssl_bin}")
endif()

# Folder beside the executable -> plug-in target.
set(_plugins
  platforms Qt5::QWindowsIntegrationPlugin
  imageformats Qt5::QICOPlugin
  styles Qt5::QWindowsVistaStylePlugin)

set(_commands)
while(_plugins)
  list(POP_FRONT _plugins _folder _plugin)
  list(APPEND _commands
    COMMAND ${CMAKE_COMMAND} -E make_directory ${REDIVOVOD_PROGRAM_DIR}/${_folder}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${_plugin}> ${REDIVOVOD_PROGRAM_DIR}/${_folder})
endwhile()
add_custom_command(TARGET Redivovod POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different
    $<TARGET_FILE:Qt5::Core> $<TARGET_FILE:Qt5::Gui> $<TARGET_FILE:Qt5::Widgets>
    ${_openssl_dlls} ${_runtime} ${REDIVOVOD_PROGRAM_DIR}
  ${_commands}
  VERBATIM)
