# Writes the desktop entry at install time with the installed program's full
# path in its Exec line: the program's folder is rarely on the PATH of the
# session that opens a link (for example with --prefix /opt/kolvane). Then
# refreshes the prefix's desktop database, without which GIO finds no handler
# for the link scheme.
#
# Expects KP_DESKTOP_SOURCE (the entry in the source tree), KP_PROGRAM (the
# program's path below the prefix) and KP_DESTINATION (the entry's folder below
# the prefix); CMAKE_INSTALL_PREFIX is the prefix the install runs with.

set(program "${CMAKE_INSTALL_PREFIX}/${KP_PROGRAM}")
cmake_path(NORMAL_PATH program)

# The path stays plain unless it holds a character the Exec key reserves:
# simple launchers (xdg-open outside a known desktop) cannot run a quoted one.
string(REGEX MATCH "[ \t\n\"'<>~|&;$*?#()`]" reserved "${program}")
string(FIND "${program}" "\\" backslash)
if(reserved STREQUAL "" AND backslash EQUAL -1)
  set(exec "${program}")
else()
  # Quoted as an argument: a backslash, a double quote, a backquote and a
  # dollar sign each get a backslash.
  string(REPLACE "\\" "\\\\" exec "${program}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
# Then the value's own escaping, as for every string value, and a per cent
# sign stays literal as %%.
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "\n" "\\n" exec "${exec}")
string(REPLACE "\t" "\\t" exec "${exec}")
string(REPLACE "\r" "\\r" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")

file(READ "${KP_DESKTOP_SOURCE}" entry)
string(REPLACE "\nExec=kolvane-print" "\nExec=${exec}" entry "${entry}")

set(folder "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${KP_DESTINATION}")
message(STATUS "Installing: ${folder}/kolvane-print.desktop")
file(WRITE "${folder}/kolvane-print.desktop" "${entry}")

# A staged install (DESTDIR) leaves the database to the package that ships it.
find_program(KP_UPDATE_DESKTOP_DATABASE update-desktop-database)
if(KP_UPDATE_DESKTOP_DATABASE AND "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "Refreshing the desktop database: ${folder}")
  execute_process(COMMAND "${KP_UPDATE_DESKTOP_DATABASE}" "${folder}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(WARNING "update-desktop-database '${folder}' failed (${rc}): ${out}")
  endif()
endif()
