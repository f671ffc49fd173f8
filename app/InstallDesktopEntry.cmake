# Run by `cmake --install`: writes the desktop entry with the installed program's full path, so
# that the entry starts the program wherever the folder was installed (--prefix), and installs it
# into share/applications.
#
# Set before this script runs: PIASKOWNICA_DESKTOP_TEMPLATE (the .desktop.in file) and
# PIASKOWNICA_DESKTOP_STAGING (a folder in the build tree to write the entry into first).

get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(program "${prefix}/bin/piaskownica")
if(program MATCHES "[\n\r\t]")
  message(FATAL_ERROR "A desktop entry cannot start a program whose path holds a line break or tab: ${program}")
endif()

# The program of the Exec value, which the entry follows with %f (the file a file manager opens with
# it): the path as one quoted argument, where \ " ` $ take a backslash, % is doubled (it starts a
# field code), and then every backslash is doubled again, as the value is also a string with its
# own escapes.
set(exec "${program}")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "\"" "\\\"" exec "${exec}")
string(REPLACE "`" "\\`" exec "${exec}")
string(REPLACE "$" "\\$" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
set(exec "\"${exec}\"")
string(REPLACE "\\" "\\\\" PIASKOWNICA_EXEC "${exec}")

configure_file("${PIASKOWNICA_DESKTOP_TEMPLATE}" "${PIASKOWNICA_DESKTOP_STAGING}/piaskownica.desktop" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES "${PIASKOWNICA_DESKTOP_STAGING}/piaskownica.desktop")
