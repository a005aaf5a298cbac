# A database that cannot be opened is also shown in a message box where there is a
# display: under a virtual display the program then waits on the box.
execute_process(COMMAND xvfb-run -a timeout 5 "${TALVO}" --db "${WORK}/missing/x.db"
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 124)
  message(FATAL_ERROR "no message box shown (exit ${rc}): ${err}")
endif()
string(FIND "${err}" "データファイルを開けませんでした" pos)
if(pos EQUAL -1)
  message(FATAL_ERROR "no message on standard error: ${err}")
endif()
