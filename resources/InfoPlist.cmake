# Writes the bundle's information property list from its template, with the public half of the build's
# update key in place of @ZAVRINO_UPDATE_PUBLIC_KEY@.
#   cmake -DTEMPLATE=… -DOUTPUT=… -DPUBLIC_KEY_FILE=… -DPROJECT_VERSION=… -DPROJECT_VERSION_MAJOR=… -P InfoPlist.cmake
file(READ "${PUBLIC_KEY_FILE}" ZAVRINO_UPDATE_PUBLIC_KEY)
string(STRIP "${ZAVRINO_UPDATE_PUBLIC_KEY}" ZAVRINO_UPDATE_PUBLIC_KEY)
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
