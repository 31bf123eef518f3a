# The Windows program: corvane.exe (GUI subsystem) on Win32 + WebView2, with the icon group that
# the file manager and shortcuts show. Included from shell/CMakeLists.txt in the mingw-w64 build.
enable_language(RC)

# The icon group is drawn by the same code as the window icon, by a small tool built for the
# machine that runs the build.
find_program(CORVANE_HOST_CXX NAMES c++ g++ REQUIRED)
set(shell_icon_tool ${CMAKE_CURRENT_BINARY_DIR}/host/corvane_icon_png)
set(shell_ico ${CMAKE_CURRENT_BINARY_DIR}/corvane.ico)
add_custom_command(
  OUTPUT ${shell_icon_tool}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/host
  COMMAND ${CORVANE_HOST_CXX} -std=c++20 -O2 -I${CMAKE_CURRENT_SOURCE_DIR}/src
          ${CMAKE_CURRENT_SOURCE_DIR}/tools/icon_png.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/window/icon.cpp
          -lz -o ${shell_icon_tool}
  DEPENDS tools/icon_png.cpp src/window/icon.cpp src/window/icon.h
  COMMENT "Building the icon tool for the build machine")
add_custom_command(
  OUTPUT ${shell_ico}
  COMMAND ${shell_icon_tool} --ico ${shell_ico} 16 24 32 48 64 128 256
  DEPENDS ${shell_icon_tool}
  COMMENT "Drawing corvane.ico")
set(shell_rc ${CMAKE_CURRENT_BINARY_DIR}/corvane.rc)
file(CONFIGURE OUTPUT ${shell_rc} CONTENT "1 ICON \"${shell_ico}\"\n")
set_source_files_properties(${shell_rc} PROPERTIES OBJECT_DEPENDS ${shell_ico})

add_executable(corvane WIN32
  src/main.cpp
  src/backends/win32/win32_shell.cpp
  ${shell_rc})
target_link_libraries(corvane PRIVATE corvane_shell_core dwmapi ole32 advapi32 gdi32 user32)
target_compile_definitions(corvane PRIVATE UNICODE _UNICODE)
install(TARGETS corvane RUNTIME DESTINATION app/bin)
