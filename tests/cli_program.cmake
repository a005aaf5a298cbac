# Runs the talvo executable as a user would and checks exit codes, output and files.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

function(expect_run code)
  execute_process(COMMAND ${EMULATOR} "${TALVO}" ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL code)
    message(FATAL_ERROR "talvo ${ARGN}: exit ${rc}, expected ${code}\n${out}\n${err}")
  endif()
  set(OUT "${out}" PARENT_SCOPE)
  set(ERR "${err}" PARENT_SCOPE)
endfunction()

expect_run(0 -h)
string(FIND "${OUT}" "配布用exeの動作確認" pos)
if(pos EQUAL -1)
  message(FATAL_ERROR "help text missing: ${OUT}")
endif()

expect_run(2 --no-such-option)
string(FIND "${ERR}" "使い方: talvo" pos)
if(pos EQUAL -1)
  message(FATAL_ERROR "usage missing on stderr: ${ERR}")
endif()
expect_run(2 stray)
expect_run(2 --db)

# A folder that does not exist: an error, and nothing is created.
execute_process(COMMAND ${EMULATOR} "${TALVO}" --db "${WORK}/missing/x.db" RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc EQUAL 0 OR EXISTS "${WORK}/missing")
  message(FATAL_ERROR "missing folder: exit ${rc}")
endif()
string(FIND "${err}" "データファイルを開けませんでした" pos)
if(pos EQUAL -1)
  message(FATAL_ERROR "no clear message: ${err}")
endif()

# A file that is not a database stays byte for byte as it was.
file(WRITE "${WORK}/book.xlsx" "PK\u0003\u0004 not really a workbook")
file(SHA256 "${WORK}/book.xlsx" before)
execute_process(COMMAND ${EMULATOR} "${TALVO}" --db "${WORK}/book.xlsx" RESULT_VARIABLE rc ERROR_QUIET)
file(SHA256 "${WORK}/book.xlsx" after)
if(rc EQUAL 0 OR NOT before STREQUAL after)
  message(FATAL_ERROR "a non-database file was opened or changed (exit ${rc})")
endif()

# No display: a clear message and status 1, not a crash or a hang. A Windows desktop always has one.
if(EMULATOR)
  return()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb
                        "${TALVO}" --db "${WORK}/office.db"
                RESULT_VARIABLE rc ERROR_VARIABLE err TIMEOUT 60)
string(FIND "${err}" "画面を表示できませんでした" pos)
if(NOT rc EQUAL 1 OR pos EQUAL -1 OR NOT EXISTS "${WORK}/office.db")
  message(FATAL_ERROR "no display: exit ${rc}\n${err}")
endif()
