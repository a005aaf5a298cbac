# Install step of the portable component: fills lib/talvo with everything the executable and
# the embedded interpreter load, so that the tree runs on a machine without Qt or Python, and
# points the executable at it; bin/qt.conf and, last, the marker bin/talvo.portable follow, so that a
# refused or broken install never marks a tree as the distributed build. Expects TALVO_EXE,
# TALVO_QT_CONF, TALVO_QT_PLUGIN_DIR, TALVO_QT_PLUGINS (paths in it), TALVO_PYTHON_STDLIB,
# TALVO_PYTHON_DYNLOAD, TALVO_PYTHON_BUNDLED and PATCHELF.

set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(exe "${root}/bin/talvo")
set(bundle "${root}/lib/talvo")
if(NOT EXISTS "${exe}")
  message(FATAL_ERROR "The portable component goes on top of the default install: ${exe} is missing")
endif()
file(REMOVE_RECURSE "${bundle}")
file(MAKE_DIRECTORY "${bundle}")

function(set_runpath file runpath)
  execute_process(COMMAND "${PATCHELF}" --set-rpath "${runpath}" "${file}" COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# The interpreter's standard library; what a plugin can never use stays behind (tests, the IDE,
# Tk, pip's installer, the static library and build files).
set(python "${bundle}/${TALVO_PYTHON_BUNDLED}")
message(STATUS "Bundling the Python standard library: ${python}")
file(COPY "${TALVO_PYTHON_STDLIB}/" DESTINATION "${python}"
  PATTERN "__pycache__" EXCLUDE
  PATTERN "test" EXCLUDE
  PATTERN "idlelib" EXCLUDE
  PATTERN "tkinter" EXCLUDE
  PATTERN "turtledemo" EXCLUDE
  PATTERN "ensurepip" EXCLUDE
  PATTERN "config-*" EXCLUDE
  PATTERN "lib-dynload" EXCLUDE
  PATTERN "site-packages" EXCLUDE
  PATTERN "dist-packages" EXCLUDE
  # A link into the system's /etc; the interpreter runs without the site import anyway.
  PATTERN "sitecustomize.py" EXCLUDE)
file(COPY "${TALVO_PYTHON_DYNLOAD}/" DESTINATION "${python}/lib-dynload" PATTERN "__pycache__" EXCLUDE)
file(GLOB python_modules "${python}/lib-dynload/*.so")

set(qt_modules "")
foreach(plugin IN LISTS TALVO_QT_PLUGINS)
  get_filename_component(folder "${bundle}/plugins/${plugin}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(COPY_FILE "${TALVO_QT_PLUGIN_DIR}/${plugin}" "${bundle}/plugins/${plugin}")
  list(APPEND qt_modules "${bundle}/plugins/${plugin}")
endforeach()

# Every shared library the program, its Qt plugins and the interpreter's extension modules
# load, except those of the base system: the C library and the compiler's runtime (which newer
# systems keep compatible), and the display, font and system-service clients, which must
# match the machine's own X server, drivers, font configuration and daemons. Libraries that
# only these need are not followed.
set(system_libraries
  "^ld-linux" "^libc\\.so" "^libm\\.so" "^libmvec\\.so" "^libpthread\\.so" "^libdl\\.so" "^librt\\.so"
  "^libresolv\\.so" "^libutil\\.so" "^libanl\\.so" "^libnsl\\.so" "^libcrypt\\.so" "^libBrokenLocale\\.so"
  "^libstdc\\+\\+\\.so" "^libgcc_s\\.so" "^libz\\.so"
  "^libX" "^libxcb" "^libICE\\.so" "^libSM\\.so" "^libxkbcommon" "^libGL" "^libEGL" "^libOpenGL" "^libdrm" "^libgbm" "^libwayland"
  "^libvulkan" "^libfontconfig" "^libfreetype" "^libdbus-1" "^libsystemd" "^libudev")
file(GET_RUNTIME_DEPENDENCIES
  EXECUTABLES "${TALVO_EXE}"
  MODULES ${qt_modules} ${python_modules}
  PRE_EXCLUDE_REGEXES ${system_libraries}
  RESOLVED_DEPENDENCIES_VAR libraries
  UNRESOLVED_DEPENDENCIES_VAR missing
  CONFLICTING_DEPENDENCIES_PREFIX conflicting)
if(missing)
  message(FATAL_ERROR "Libraries not found: ${missing}")
endif()
if(conflicting_FILENAMES)
  message(FATAL_ERROR "Libraries found twice: ${conflicting_FILENAMES}")
endif()
list(LENGTH libraries count)
message(STATUS "Bundling ${count} libraries: ${bundle}")
foreach(library IN LISTS libraries)
  get_filename_component(name "${library}" NAME)
  # The name the loader looks for, with the content of the file the link points at.
  file(COPY_FILE "${library}" "${bundle}/${name}")
  set_runpath("${bundle}/${name}" "$ORIGIN")
endforeach()

foreach(module IN LISTS qt_modules python_modules)
  set_runpath("${module}" "$ORIGIN/../..")
endforeach()
set_runpath("${exe}" "$ORIGIN/../lib/talvo")
file(COPY_FILE "${TALVO_QT_CONF}" "${root}/bin/qt.conf")
file(TOUCH "${root}/bin/talvo.portable")
