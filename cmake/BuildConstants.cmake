# Constants shared by the console, the tool, the command-line front end and the
# simulator. Each has exactly one default; change them together for a fleet.
set(VENDOR_PEN "61539" CACHE STRING
    "SNMP private enterprise number of the device vendor (follows .1.3.6.1.4.1.)")
set(VENDOR_OUI "02-4E-57" CACHE STRING
    "Device vendor MAC prefix, three bytes written XX-XX-XX (locally administered)")
set(CREDENTIAL_IV "0x6C4E7764,0x51F2A93B,0x0D8E4C17,0x7AB3E605" CACHE STRING
    "Four 32-bit words of the fixed AES IV for stored host passwords; workspaces are readable only by builds with the same value")
set(FIRMWARE_ARCHIVE_PASSWORD "wenl" CACHE STRING
    "Default password of firmware ZIP archives")

string(REPLACE "-" "," _oui_bytes "${VENDOR_OUI}")
string(REPLACE "," ";" _oui_list "${_oui_bytes}")
set(VENDOR_OUI_BYTES "")
foreach(b IN LISTS _oui_list)
    string(APPEND VENDOR_OUI_BYTES "0x${b},")
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_constants.h.in
               ${CMAKE_BINARY_DIR}/generated/build_constants.h @ONLY)
