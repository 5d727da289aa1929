# `cmake --install` into fresh prefixes: the desktop entry names the installed
# program by its full path, plain unless the path needs quotes, valid for
# desktop-file-validate; the prefix's desktop database knows the link scheme;
# and under private XDG folders xdg-mime, xdg-open and gio hand a link to the
# installed program.
# Expects KP_BUILD_DIR.

# A scratch folder of its own, outside the build tree: the plain case needs a
# path without reserved characters, wherever the clone lives.
execute_process(COMMAND mktemp -d /tmp/kp-install-XXXXXX
                RESULT_VARIABLE rc OUTPUT_VARIABLE scratch OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "mktemp failed")
endif()

macro(fail why)
  file(REMOVE_RECURSE "${scratch}")
  message(FATAL_ERROR "${why}")
endmacro()

foreach(tool update-desktop-database desktop-file-validate xdg-mime xdg-open gio)
  find_program(path_of_${tool} ${tool})
  if(NOT path_of_${tool})
    fail("'${tool}' is missing (see packages.txt)")
  endif()
endforeach()

# Name | prefix (below the scratch folder) | the Exec line the entry must hold.
set(cases
  "plain|opt/kolvane|Exec=@SCRATCH@/opt/kolvane/bin/kolvane-print %u"
  "a per cent sign needs no quotes|opt/100%|Exec=@SCRATCH@/opt/100%%/bin/kolvane-print %u"
  "a blank|with blank/and 100%|Exec=\"@SCRATCH@/with blank/and 100%%/bin/kolvane-print\" %u"
  "a double quote and a dollar sign|quote\"dollar$|Exec=\"@SCRATCH@/quote\\\\\"dollar\\\\$/bin/kolvane-print\" %u")

foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 name)
  list(GET parts 1 prefix)
  list(GET parts 2 expected)
  string(REPLACE "@SCRATCH@" "${scratch}" expected "${expected}")
  set(prefix "${scratch}/${prefix}")
  set(applications "${prefix}/share/applications")

  execute_process(COMMAND ${CMAKE_COMMAND} --install "${KP_BUILD_DIR}" --prefix "${prefix}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    fail("${name}: install into '${prefix}' failed: ${out}")
  endif()
  if(NOT EXISTS "${prefix}/bin/kolvane-print")
    fail("${name}: no program in '${prefix}/bin'")
  endif()

  file(READ "${applications}/kolvane-print.desktop" entry)
  # The other lines stay as they are (a semicolon too).
  string(FIND "${entry}" "\n${expected}\n" exec_at)
  string(FIND "${entry}" "\nMimeType=x-scheme-handler/kolvaneprinter;\n" scheme_at)
  if(exec_at EQUAL -1 OR scheme_at EQUAL -1)
    fail("${name}: expected\n  ${expected}\nand the link scheme in\n${entry}")
  endif()
  execute_process(COMMAND "${path_of_desktop-file-validate}" "${applications}/kolvane-print.desktop"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR out MATCHES "error")
    fail("${name}: desktop-file-validate: ${out}\n${entry}")
  endif()

  # The install refreshed the prefix's database.
  set(cache "${applications}/mimeinfo.cache")
  set(cache_text "")
  if(EXISTS "${cache}")
    file(READ "${cache}" cache_text)
  endif()
  string(FIND "${cache_text}" "\nx-scheme-handler/kolvaneprinter=kolvane-print.desktop;\n" cached_at)
  if(cached_at EQUAL -1)
    fail("${name}: the desktop database lacks the link scheme: '${cache_text}'")
  endif()
endforeach()

# Under a prefix on XDG_DATA_DIRS, a session with no known desktop hands a link
# to the installed program. A stand-in program records what it was given.
set(prefix "${scratch}/opt/kolvane")
set(opened "${scratch}/opened")
file(WRITE "${prefix}/bin/kolvane-print" "#!/bin/sh\nprintf '%s\\n' \"$@\" >>'${opened}'\n")
file(CHMOD "${prefix}/bin/kolvane-print" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
foreach(dir home data config config-dirs runtime)
  file(MAKE_DIRECTORY "${scratch}/xdg/${dir}")
endforeach()
file(CHMOD "${scratch}/xdg/runtime" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(session env -i PATH=/usr/bin:/bin HOME=${scratch}/xdg/home XDG_DATA_HOME=${scratch}/xdg/data
    XDG_CONFIG_HOME=${scratch}/xdg/config XDG_CONFIG_DIRS=${scratch}/xdg/config-dirs
    XDG_RUNTIME_DIR=${scratch}/xdg/runtime XDG_DATA_DIRS=${prefix}/share
    DBUS_SESSION_BUS_ADDRESS=disabled: BROWSER=false
    # xdg-open asks desktop entries only when there is a display; none answers here.
    WAYLAND_DISPLAY=kp-no-display)

execute_process(COMMAND ${session} xdg-mime query default x-scheme-handler/kolvaneprinter
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "kolvane-print.desktop")
  fail("xdg-mime names '${out}' (${rc}) ${err}")
endif()

# Each opener's link reaches the program as its one argument.
foreach(opener "xdg-open" "gio open")
  string(REPLACE " " ";" command "${opener}")
  string(MAKE_C_IDENTIFIER "${opener}" tag)
  set(link "kolvaneprinter://${tag}/link?a=1&b=2")
  file(REMOVE "${opened}")
  execute_process(COMMAND ${session} ${command} "${link}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    fail("${opener} '${link}' failed (${rc}): ${out}")
  endif()
  # gio does not wait for the program it starts.
  foreach(try RANGE 50)
    if(EXISTS "${opened}")
      break()
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 0.1)
  endforeach()
  set(got "")
  if(EXISTS "${opened}")
    file(READ "${opened}" got)
  endif()
  if(NOT got STREQUAL "${link}\n")
    fail("${opener}: the program was given '${got}', not '${link}'")
  endif()
endforeach()
file(REMOVE_RECURSE "${scratch}")
