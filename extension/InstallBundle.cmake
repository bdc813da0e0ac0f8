# Writes the extension's Info.plist and systemd unit at install time, so that they name the
# paths under the prefix actually installed to (cmake --install --prefix). Expects
# VARNEL_PLIST_TEMPLATE, VARNEL_UNIT_TEMPLATE, VARNEL_STAGING_DIR, VARNEL_SERVICE_NAME,
# VARNEL_MAIN_BUNDLE_IDENTIFIER, VARNEL_CLIENT_GROUP and VARNEL_SYSTEMD_UNIT_DIR.
#
# The Info.plist names the group whose members may steer the extension (VARNEL_CLIENT_GROUP, or
# the environment's VARNEL_CLIENT_GROUP at install time). Installed as root without DESTDIR,
# the group is created when missing; otherwise the step says what to run.
set(VARNEL_APP_EXECUTABLE "${CMAKE_INSTALL_PREFIX}/lib/varnel/Varnel.app/Contents/MacOS/Varnel")
set(VARNEL_EXTENSION_EXECUTABLE
    "${CMAKE_INSTALL_PREFIX}/lib/varnel/VarnelExtension.systemextension/Contents/MacOS/VarnelExtension")
set(VARNEL_DOC_DIR "${CMAKE_INSTALL_PREFIX}/share/doc/varnel")

if(NOT "$ENV{VARNEL_CLIENT_GROUP}" STREQUAL "")
    set(VARNEL_CLIENT_GROUP "$ENV{VARNEL_CLIENT_GROUP}")
endif()
execute_process(COMMAND getent group "${VARNEL_CLIENT_GROUP}"
    RESULT_VARIABLE group_missing OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND id -u OUTPUT_VARIABLE installing_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT "$ENV{DESTDIR}" STREQUAL "")
    message(STATUS "Varnel: on the target system, create the group that may steer the "
        "firewall with: groupadd --system ${VARNEL_CLIENT_GROUP}")
elseif(NOT group_missing EQUAL 0 AND installing_uid STREQUAL "0")
    execute_process(COMMAND groupadd --system "${VARNEL_CLIENT_GROUP}" RESULT_VARIABLE failed)
    if(failed EQUAL 0)
        message(STATUS "Varnel: created the group ${VARNEL_CLIENT_GROUP}; add the users who may "
            "steer the firewall with: usermod -aG ${VARNEL_CLIENT_GROUP} USER")
    else()
        message(WARNING "Varnel: could not create the group ${VARNEL_CLIENT_GROUP}; until it "
            "exists only root can steer the firewall")
    endif()
elseif(NOT group_missing EQUAL 0)
    message(WARNING "Varnel: the group ${VARNEL_CLIENT_GROUP} does not exist; until root "
        "creates it (groupadd --system ${VARNEL_CLIENT_GROUP}) only root can steer the firewall")
endif()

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
