# One backend file per platform, chosen here instead of by `#ifdef` around a whole file: a source
# whose file name holds the word `win32` (win32_shell.cpp, platform_win32.cpp,
# geometry_win32_test.cpp) is built only for Windows, one with `posix` only for the other systems.
include_guard(GLOBAL)

function(corvane_platform_sources list_var)
  if(WIN32)
    set(other posix)
  else()
    set(other win32)
  endif()
  set(files ${${list_var}})
  list(FILTER files EXCLUDE REGEX "(^|[/_])${other}[_.][^/]*$")
  set(${list_var} ${files} PARENT_SCOPE)
endfunction()
