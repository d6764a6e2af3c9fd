# Compresses IN into OUT with GZIP -9n: no file name and no time in the
# header, so the same input gives the same bytes.
#   cmake -DGZIP=/usr/bin/gzip -DIN=doc/decls.1 -DOUT=decls.1.gz -P Gzip.cmake
execute_process(COMMAND ${GZIP} -9n -c ${IN} OUTPUT_FILE ${OUT}.part
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUT}.part)
  message(FATAL_ERROR "gzip ${IN} failed: ${status}")
endif()
file(RENAME ${OUT}.part ${OUT})
