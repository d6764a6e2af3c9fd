# Writes CHANGELOG.md in the form of a Debian changelog, for the .deb's
# changelog.gz: one entry per released version, newest first, its items as
# "  * " lines and its "### Added"-like headings as "  Added:". The changes
# under "## Unreleased" have no version yet and are left out.
#   cmake -DIN=CHANGELOG.md -DOUT=changelog -DPACKAGE=decls
#         -DMAINTAINER="name <address>" -P DebianChangelog.cmake
# A released version's heading is "## X.Y.Z (YYYY-MM-DD)"; one without its
# date stops the build, as a Debian entry cannot be without one.
cmake_minimum_required(VERSION 3.20)

# "Thu, 24 Dec 2026 00:00:00 +0000" for 2026-12-24.
function(rfc2822_date iso out)
  if(NOT iso MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    message(FATAL_ERROR "${IN}: not a date: ${iso}")
  endif()
  set(y ${CMAKE_MATCH_1})
  math(EXPR m "1${CMAKE_MATCH_2} - 100")
  math(EXPR d "1${CMAKE_MATCH_3} - 100")
  # Sakamoto's day of the week, 0 for Sunday.
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR i "${m} - 1")
  list(GET offsets ${i} offset)
  set(yy ${y})
  if(m LESS 3)
    math(EXPR yy "${y} - 1")
  endif()
  math(EXPR w "(${yy} + ${yy} / 4 - ${yy} / 100 + ${yy} / 400 + ${offset} + ${d}) % 7")
  set(days Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET days ${w} day)
  list(GET months ${i} month)
  set(${out} "${day}, ${CMAKE_MATCH_3} ${month} ${y} 00:00:00 +0000"
      PARENT_SCOPE)
endfunction()

file(READ ${IN} rest)
set(result "")
set(body "")      # the entry being read
set(version "")   # its version; empty outside a released version
set(date "")
set(blank FALSE)  # a blank line is due before the next text of the entry
set(heading FALSE)  # the last line read was a "###" heading

macro(end_entry)
  if(NOT version STREQUAL "")
    string(APPEND result "${PACKAGE} (${version}) unstable; urgency=medium\n\n"
           "${body}\n -- ${MAINTAINER}  ${date}\n\n")
  endif()
  set(body "")
  set(version "")
  set(blank FALSE)
  set(heading FALSE)
endmacro()

# Lines are taken one at a time, without CMake lists, so that a ';' or a
# bracket in the text stays as it is.
while(NOT rest STREQUAL "")
  string(FIND "${rest}" "\n" at)
  if(at LESS 0)
    set(line "${rest}")
    set(rest "")
  else()
    string(SUBSTRING "${rest}" 0 ${at} line)
    math(EXPR at "${at} + 1")
    string(SUBSTRING "${rest}" ${at} -1 rest)
  endif()
  string(REGEX REPLACE "[ \t\r]+$" "" line "${line}")

  if(line MATCHES "^## ")
    end_entry()
    if(line MATCHES "^## ([0-9][0-9.]*[0-9]) \\(([0-9-]+)\\)$")
      set(version ${CMAKE_MATCH_1})
      rfc2822_date(${CMAKE_MATCH_2} date)
    elseif(NOT line STREQUAL "## Unreleased")
      message(FATAL_ERROR "${IN}: a release is \"## X.Y.Z (YYYY-MM-DD)\", "
                          "not \"${line}\"")
    endif()
    continue()
  endif()
  if(version STREQUAL "")
    continue()
  endif()
  if(line STREQUAL "")
    if(NOT body STREQUAL "" AND NOT heading)
      set(blank TRUE)
    endif()
    continue()
  endif()
  if(blank)
    string(APPEND body "\n")
    set(blank FALSE)
  endif()
  set(heading FALSE)
  if(line MATCHES "^### (.+)$")
    # Its items follow at once, as under a heading of a Debian entry.
    string(APPEND body "  ${CMAKE_MATCH_1}:\n")
    set(heading TRUE)
  elseif(line MATCHES "^- (.+)$")
    string(APPEND body "  * ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^  (.+)$")
    string(APPEND body "    ${CMAKE_MATCH_1}\n")
  else()
    string(APPEND body "  ${line}\n")
  endif()
endwhile()
end_entry()

if(result STREQUAL "")
  message(FATAL_ERROR "${IN}: no released version")
endif()
file(WRITE ${OUT} "${result}")
