# `cmake --install` into fresh prefixes: the desktop entry names the installed
# program by its full path, plain unless the path needs quotes; the prefix's
# desktop database knows the link scheme; and in a session of private XDG
# folders with the prefix on XDG_DATA_DIRS, gio (and for a plain path xdg-mime
# and xdg-open, which in xdg-utils 1.1.3 cannot run a quoted one) hand a link
# to the installed program.
# Expects KP_BUILD_DIR.
cmake_minimum_required(VERSION 3.25)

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

# A session with no known desktop and private XDG folders; the prefix's share
# folder is appended to it.
foreach(dir home data config config-dirs runtime)
  file(MAKE_DIRECTORY "${scratch}/xdg/${dir}")
endforeach()
file(CHMOD "${scratch}/xdg/runtime" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(session env -i PATH=/usr/bin:/bin HOME=${scratch}/xdg/home XDG_DATA_HOME=${scratch}/xdg/data
    XDG_CONFIG_HOME=${scratch}/xdg/config XDG_CONFIG_DIRS=${scratch}/xdg/config-dirs
    XDG_RUNTIME_DIR=${scratch}/xdg/runtime DBUS_SESSION_BUS_ADDRESS=disabled: BROWSER=false
    # xdg-open asks desktop entries only when there is a display; none answers here.
    WAYLAND_DISPLAY=kp-no-display)
set(opened "${scratch}/opened")

# Runs an opener on a link in the session and expects the program of the prefix
# (by then a stand-in that records its arguments) to get the link as its one
# argument.
function(expect_link_reaches_program name prefix opener)
  string(REPLACE " " ";" command "${opener}")
  string(MAKE_C_IDENTIFIER "${opener}" tag)
  set(link "kolvaneprinter://${tag}/link?a=1&b=2")
  file(REMOVE "${opened}")
  execute_process(COMMAND ${session} "XDG_DATA_DIRS=${prefix}/share" ${command} "${link}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    fail("${name}: ${opener} '${link}' failed (${rc}): ${out}")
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
    fail("${name}: ${opener} gave the program '${got}', not '${link}'")
  endif()
endfunction()

# Name | prefix (below the scratch folder) | the Exec line the entry must hold |
# the openers that must reach the program. GLib looks for the program without
# turning %% back into %, so no opener reaches a path with a per cent sign.
set(cases
  "plain|opt/kolvane|Exec=@SCRATCH@/opt/kolvane/bin/kolvane-print %u|gio open,xdg-open"
  "a per cent sign needs no quotes|opt/100%|Exec=@SCRATCH@/opt/100%%/bin/kolvane-print %u|"
  "a blank|with blank|Exec=\"@SCRATCH@/with blank/bin/kolvane-print\" %u|gio open"
  "a blank and a per cent sign|with blank/and 100%|Exec=\"@SCRATCH@/with blank/and 100%%/bin/kolvane-print\" %u|"
  "a double quote and a dollar sign|quote\"dollar$|Exec=\"@SCRATCH@/quote\\\\\"dollar\\\\$/bin/kolvane-print\" %u|gio open")

foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 name)
  list(GET parts 1 prefix)
  list(GET parts 2 expected)
  list(GET parts 3 openers)
  string(REPLACE "," ";" openers "${openers}")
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
  if(NOT rc EQUAL 0)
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

  file(WRITE "${prefix}/bin/kolvane-print" "#!/bin/sh\nprintf '%s\\n' \"$@\" >>'${opened}'\n")
  file(CHMOD "${prefix}/bin/kolvane-print" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  foreach(opener IN LISTS openers)
    expect_link_reaches_program("${name}" "${prefix}" "${opener}")
  endforeach()
  if("xdg-open" IN_LIST openers)
    execute_process(COMMAND ${session} "XDG_DATA_DIRS=${prefix}/share"
                            xdg-mime query default x-scheme-handler/kolvaneprinter
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0 OR NOT out STREQUAL "kolvane-print.desktop")
      fail("${name}: xdg-mime names '${out}' (${rc}) ${err}")
    endif()
  endif()
endforeach()
file(REMOVE_RECURSE "${scratch}")

