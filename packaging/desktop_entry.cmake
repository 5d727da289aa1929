# Writes the desktop entry at install time with the installed program's full
# path in its Exec line: the program's folder is rarely on the PATH of the
# session that opens a link (for example with --prefix /opt/kolvane).
#
# Expects KP_DESKTOP_SOURCE (the entry in the source tree), KP_PROGRAM (the
# program's path below the prefix) and KP_DESTINATION (the entry's folder below
# the prefix); CMAKE_INSTALL_PREFIX is the prefix the install runs with.

set(program "${CMAKE_INSTALL_PREFIX}/${KP_PROGRAM}")
cmake_path(NORMAL_PATH program)

# Quoted as an argument of the Exec key: a backslash, a double quote, a
# backquote and a dollar sign each get a backslash; then the value's own
# escaping doubles every backslash, and a per cent sign stays literal as %%.
string(REPLACE "\\" "\\\\" quoted "${program}")
string(REPLACE "\"" "\\\"" quoted "${quoted}")
string(REPLACE "`" "\\`" quoted "${quoted}")
string(REPLACE "$" "\\$" quoted "${quoted}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
string(REPLACE "%" "%%" quoted "${quoted}")

file(READ "${KP_DESKTOP_SOURCE}" entry)
string(REPLACE "\nExec=kolvane-print" "\nExec=\"${quoted}\"" entry "${entry}")

set(target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${KP_DESTINATION}/kolvane-print.desktop")
message(STATUS "Installing: ${target}")
file(WRITE "${target}" "${entry}")
