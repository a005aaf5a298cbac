# Where `cmake --install` puts the program (included from src/, after its targets).
#
# The default components make a system package: the executable, the shipped files, the
# built plugins to offer, a desktop entry and the icon in the icon theme. The component
# "portable" is installed only when named, on top of them: it makes the same tree carry
# its own libraries, Qt plugins and Python standard library under lib/talvo and marks the
# executable as the self-updating distributed build.

install(TARGETS talvo RUNTIME DESTINATION bin)
install(DIRECTORY ${TALVO_SOURCE_SHARE_DIR}/ DESTINATION share/talvo)

# The plugins built with the program, for the user to copy into the plugin folder; the program
# still loads plugins only from there.
if(TALVO_BUILT_PLUGINS)
  install(FILES ${TALVO_BUILT_PLUGINS} DESTINATION share/talvo/plugins)
endif()

# The Windows package is laid out by scripts/windows/package; what follows is for Linux desktops.
if(WIN32)
  return()
endif()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/talvo.desktop DESTINATION share/applications)
# Desktops want PNGs of several sizes; they are read out of the window icon so that it stays the
# one drawing.
set(icon_dir ${CMAKE_CURRENT_BINARY_DIR}/icons)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(OUTPUT ${icon_dir}/stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${icon_dir}/hicolor
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/ico_to_png.py ${TALVO_SOURCE_SHARE_DIR}/talvo.ico ${icon_dir} talvo
  COMMAND ${CMAKE_COMMAND} -E touch ${icon_dir}/stamp
  DEPENDS ${TALVO_SOURCE_SHARE_DIR}/talvo.ico ${PROJECT_SOURCE_DIR}/tools/ico_to_png.py
  COMMENT "Writing the icon theme's PNGs")
add_custom_target(talvo_icons ALL DEPENDS ${icon_dir}/stamp)
install(DIRECTORY ${icon_dir}/hicolor DESTINATION share/icons)

# ---- The portable bundle --------------------------------------------------------------------
find_program(PATCHELF patchelf)
if(NOT PATCHELF)
  message(WARNING "patchelf not found (Debian: patchelf): the portable component cannot be installed")
  return()
endif()

# Qt plugins the windows need: the X11 and offscreen platforms, the window icon's format and
# the input methods Japanese is typed with.
set(qt_plugin_dir ${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS})
set(qt_plugins
  platforms/libqxcb.so platforms/libqoffscreen.so
  xcbglintegrations/libqxcb-glx-integration.so xcbglintegrations/libqxcb-egl-integration.so
  imageformats/libqico.so
  platforminputcontexts/libibusplatforminputcontextplugin.so
  platforminputcontexts/libcomposeplatforminputcontextplugin.so)
foreach(plugin IN LISTS qt_plugins)
  if(NOT EXISTS ${qt_plugin_dir}/${plugin})
    message(WARNING "Qt plugin ${qt_plugin_dir}/${plugin} not found: the portable component cannot be installed")
    return()
  endif()
endforeach()

# The bundle script writes qt.conf and the marker itself, after its check of the prefix, so that
# a refused install leaves nothing behind.
install(CODE "
  set(TALVO_EXE [[$<TARGET_FILE:talvo>]])
  set(TALVO_QT_CONF [[${PROJECT_SOURCE_DIR}/packaging/qt.conf]])
  set(TALVO_QT_PLUGIN_DIR [[${qt_plugin_dir}]])
  set(TALVO_QT_PLUGINS [[${qt_plugins}]])
  set(TALVO_PYTHON_STDLIB [[${TALVO_PYTHON_STDLIB}]])
  set(TALVO_PYTHON_DYNLOAD [[${TALVO_PYTHON_DYNLOAD}]])
  set(TALVO_PYTHON_BUNDLED [[${TALVO_PYTHON_BUNDLED}]])
  set(PATCHELF [[${PATCHELF}]])"
  COMPONENT portable EXCLUDE_FROM_ALL)
install(SCRIPT ${PROJECT_SOURCE_DIR}/packaging/bundle.cmake COMPONENT portable EXCLUDE_FROM_ALL)
