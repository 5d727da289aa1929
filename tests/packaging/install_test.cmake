# `cmake --install` into fresh prefixes; the desktop entry must name the
# installed program by its full path, quoted as an Exec argument.
# Expects KP_BUILD_DIR and KP_SCRATCH.

# Prefix (below the scratch folder) -> the Exec line the entry must hold.
set(cases
  "opt/kolvane|Exec=\"@SCRATCH@/opt/kolvane/bin/kolvane-print\" %u"
  "with blank/and 100%|Exec=\"@SCRATCH@/with blank/and 100%%/bin/kolvane-print\" %u"
  "quote\"dollar$|Exec=\"@SCRATCH@/quote\\\\\"dollar\\\\$/bin/kolvane-print\" %u")

file(REMOVE_RECURSE "${KP_SCRATCH}")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 prefix)
  list(GET parts 1 expected)
  string(REPLACE "@SCRATCH@" "${KP_SCRATCH}" expected "${expected}")
  set(prefix "${KP_SCRATCH}/${prefix}")

  execute_process(COMMAND ${CMAKE_COMMAND} --install "${KP_BUILD_DIR}" --prefix "${prefix}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install into '${prefix}' failed: ${out}")
  endif()
  if(NOT EXISTS "${prefix}/bin/kolvane-print")
    message(FATAL_ERROR "no program in '${prefix}/bin'")
  endif()

  file(READ "${prefix}/share/applications/kolvane-print.desktop" entry)
  # The other lines stay as they are (a semicolon too).
  string(FIND "${entry}" "\n${expected}\n" exec_at)
  string(FIND "${entry}" "\nMimeType=x-scheme-handler/kolvaneprinter;\n" scheme_at)
  if(exec_at EQUAL -1 OR scheme_at EQUAL -1)
    message(FATAL_ERROR "prefix '${prefix}': expected\n  ${expected}\nand the link scheme in\n${entry}")
  endif()
endforeach()
file(REMOVE_RECURSE "${KP_SCRATCH}")
