# Writes R/share/applications/corvane.desktop at install time, with the Exec line pointing at this
# install's controller: node "R/cli/corvane.mjs" open. CORVANE_DESKTOP_ENTRY_SOURCE names the entry
# to start from.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(entry_file "${root}/share/applications/corvane.desktop")
file(READ "${CORVANE_DESKTOP_ENTRY_SOURCE}" entry)
# Inside a quoted Exec argument, \ " ` and $ are escaped with a backslash, and the entry file itself
# escapes every backslash once more.
set(script "${CMAKE_INSTALL_PREFIX}/cli/corvane.mjs")
string(REPLACE "\\" "\\\\" script "${script}")
string(REPLACE "\"" "\\\"" script "${script}")
string(REPLACE "`" "\\`" script "${script}")
string(REPLACE "$" "\\$" script "${script}")
string(REPLACE "\\" "\\\\" script "${script}")
string(REGEX REPLACE "\nExec=[^\n]*" "\nExec=node \"${script}\" open" entry "${entry}")
message(STATUS "Installing: ${entry_file}")
file(WRITE "${entry_file}" "${entry}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry_file}")
