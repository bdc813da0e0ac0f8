# Writes the extension's Info.plist and systemd unit at install time, so that they name the
# paths under the prefix actually installed to (cmake --install --prefix). Expects
# VARNEL_PLIST_TEMPLATE, VARNEL_UNIT_TEMPLATE, VARNEL_STAGING_DIR, VARNEL_SERVICE_NAME,
# VARNEL_MAIN_BUNDLE_IDENTIFIER and VARNEL_SYSTEMD_UNIT_DIR.
set(VARNEL_APP_EXECUTABLE "${CMAKE_INSTALL_PREFIX}/lib/varnel/Varnel.app/Contents/MacOS/Varnel")
set(VARNEL_EXTENSION_EXECUTABLE
    "${CMAKE_INSTALL_PREFIX}/lib/varnel/VarnelExtension.systemextension/Contents/MacOS/VarnelExtension")
set(VARNEL_DOC_DIR "${CMAKE_INSTALL_PREFIX}/share/doc/varnel")

configure_file("${VARNEL_PLIST_TEMPLATE}" "${VARNEL_STAGING_DIR}/Info.plist" @ONLY)
configure_file("${VARNEL_UNIT_TEMPLATE}" "${VARNEL_STAGING_DIR}/varnel-extension.service" @ONLY)

file(INSTALL DESTINATION
    "${CMAKE_INSTALL_PREFIX}/lib/varnel/VarnelExtension.systemextension/Contents"
    TYPE FILE FILES "${VARNEL_STAGING_DIR}/Info.plist")
if(IS_ABSOLUTE "${VARNEL_SYSTEMD_UNIT_DIR}")
    set(unit_dir "${VARNEL_SYSTEMD_UNIT_DIR}")
else()
    set(unit_dir "${CMAKE_INSTALL_PREFIX}/${VARNEL_SYSTEMD_UNIT_DIR}")
endif()
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE
    FILES "${VARNEL_STAGING_DIR}/varnel-extension.service")
