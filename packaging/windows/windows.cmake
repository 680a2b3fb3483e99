# The Windows program as users get it (included from packaging/CMakeLists.txt):
#   cmake --install     one folder that runs from anywhere: both programs, the Qt
#                       and MinGW runtime DLLs, the Qt plugins the window loads and
#                       Qt's Chinese texts (what windeployqt would copy; qtbase built
#                       here has no windeployqt)
#   cpack (package)     Quorvel-<version>-win64.zip of that folder and, through
#                       makensis (Debian's nsis), Quorvel-<version>-setup.exe
# A portable copy keeps settings and tasks beside the program; the installed one
# in %APPDATA%\Quorvel (the installer leaves platform::INSTALLED_MARKER beside it).

install(TARGETS quorvel RUNTIME DESTINATION .)
if(TARGET quorvel-cli)
  install(TARGETS quorvel-cli RUNTIME DESTINATION .)
endif()

# Qt's targets are per folder: found again here.
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Network)
find_package(Qt6 QUIET COMPONENTS Svg)
# Qt's prefix is three levels above Qt6_DIR (<prefix>/lib/cmake/Qt6).
get_filename_component(qt_prefix "${Qt6_DIR}/../../.." ABSOLUTE)
set(qt_modules Core Gui Widgets Network)
if(TARGET Qt6::Svg)
  list(APPEND qt_modules Svg)
endif()
foreach(module ${qt_modules})
  install(FILES $<TARGET_FILE:Qt6::${module}> DESTINATION .)
endforeach()
# Plugins: the window system, the native look, .ico files, TLS through Schannel.
foreach(plugin platforms/qwindows styles/qwindowsvistastyle imageformats/qico tls/qschannelbackend)
  get_filename_component(kind ${plugin} DIRECTORY)
  install(FILES ${qt_prefix}/plugins/${plugin}.dll DESTINATION ${kind})
endforeach()

# Qt's Chinese texts, loaded from "translations" beside the program. An official
# Qt kit has them in its prefix; the cross-built qtbase has none, and the .qm
# files are the same on every system, so Debian's (qt6-translations-l10n, same
# Qt version) are shipped instead.
if(EXISTS ${qt_prefix}/translations/qtbase_zh_CN.qm)
  set(default_translations ${qt_prefix}/translations)
else()
  set(default_translations /usr/share/qt6/translations)
endif()
set(QUORVEL_QT_TRANSLATIONS_DIR ${default_translations} CACHE PATH "Folder holding qtbase_zh_CN.qm")
install(FILES ${QUORVEL_QT_TRANSLATIONS_DIR}/qtbase_zh_CN.qm DESTINATION translations)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)

# The compiler's runtime DLLs that Qt's DLLs link (our own .exe files link it
# statically). MSVC builds get theirs from the VC++ redistributable instead.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${dll_path}" OR NOT EXISTS "${dll_path}")
      message(FATAL_ERROR "${dll} not found by ${CMAKE_CXX_COMPILER}")
    endif()
    install(FILES ${dll_path} DESTINATION .)
    # Debian ships libstdc++-6.dll with its symbols (23 MB; 2 MB stripped).
    install(CODE "execute_process(COMMAND ${CMAKE_STRIP} --strip-unneeded \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dll}\")")
  endforeach()
endif()

# Packages: cpack makes the zip; its pre-build step runs makensis over the same
# staged folder, so both hold exactly the same files.
find_program(QUORVEL_MAKENSIS makensis)  # package nsis
set(CPACK_PACKAGE_NAME Quorvel)
set(CPACK_PACKAGE_VENDOR "Quorvel")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME Quorvel-${PROJECT_VERSION}-win64)
set(CPACK_GENERATOR ZIP)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
if(QUORVEL_MAKENSIS)
  set(QUORVEL_NSIS_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/windows/quorvel.nsi)
  set(QUORVEL_NSIS_ICON ${CMAKE_CURRENT_SOURCE_DIR}/quorvel.ico)
  set(QUORVEL_NSIS_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
  set(QUORVEL_SETUP_FILE ${CMAKE_BINARY_DIR}/Quorvel-${PROJECT_VERSION}-setup.exe)
  configure_file(windows/make_installer.cmake.in ${CMAKE_BINARY_DIR}/make_installer.cmake @ONLY)
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_BINARY_DIR}/make_installer.cmake)
else()
  message(STATUS "makensis not found (package nsis): the package target makes the zip only")
endif()
include(CPack)
