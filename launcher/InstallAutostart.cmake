# Writes the XDG autostart entry at install time, so that it names the launcher under the
# prefix actually installed to (cmake --install --prefix). Expects VARNEL_AUTOSTART_TEMPLATE,
# VARNEL_AUTOSTART_BUILD_DIR, VARNEL_AUTOSTART_DIR and VARNEL_LAUNCHER_RELATIVE_PATH.
set(launcher "${CMAKE_INSTALL_PREFIX}/${VARNEL_LAUNCHER_RELATIVE_PATH}")

# TryExec is a plain string value: backslashes are doubled.
string(REPLACE "\\" "\\\\" VARNEL_LAUNCHER_DESKTOP_PATH "${launcher}")

# Exec holds one quoted argument: \ " ` $ get a backslash, % is doubled, and then every
# backslash is doubled again because the whole line is a string value.
set(exec "${launcher}")
string(REPLACE "\\" "\\\\\\\\" exec "${exec}")
string(REPLACE "\"" "\\\\\"" exec "${exec}")
string(REPLACE "`" "\\\\`" exec "${exec}")
string(REPLACE "$" "\\\\$" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
set(VARNEL_LAUNCHER_DESKTOP_EXEC "\"${exec}\"")

configure_file("${VARNEL_AUTOSTART_TEMPLATE}"
    "${VARNEL_AUTOSTART_BUILD_DIR}/varnel-launcher.desktop" @ONLY)

if(IS_ABSOLUTE "${VARNEL_AUTOSTART_DIR}")
    set(destination "${VARNEL_AUTOSTART_DIR}")
else()
    set(destination "${CMAKE_INSTALL_PREFIX}/${VARNEL_AUTOSTART_DIR}")
endif()
file(INSTALL DESTINATION "${destination}" TYPE FILE
    FILES "${VARNEL_AUTOSTART_BUILD_DIR}/varnel-launcher.desktop")
