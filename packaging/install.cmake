# Installation the way Debian lays out third-party httpd modules: the module
# in httpd's module directory, and mods-available/velloq.load and velloq.conf
# so that "a2enmod velloq" enables it; the command that mints signed tokens
# and its manual page under the prefix. DESTDIR is honoured by cmake --install.

execute_process(COMMAND ${APXS} -q SYSCONFDIR
                OUTPUT_VARIABLE VELLOQ_APXS_SYSCONFDIR OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT VELLOQ_APXS_SYSCONFDIR)
  set(VELLOQ_APXS_SYSCONFDIR /etc/apache2)
endif()
set(VELLOQ_APACHE_CONFDIR "${VELLOQ_APXS_SYSCONFDIR}" CACHE PATH
    "httpd configuration directory that holds mods-available")

# velloq.load names the module by the directory it is installed into.
configure_file(${CMAKE_CURRENT_LIST_DIR}/velloq.load ${CMAKE_CURRENT_BINARY_DIR}/velloq.load @ONLY)

install(TARGETS mod_velloq
        LIBRARY DESTINATION ${HTTPD_MODULE_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velloq.load ${CMAKE_CURRENT_LIST_DIR}/velloq.conf
        DESTINATION ${VELLOQ_APACHE_CONFDIR}/mods-available
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/../scripts/velloq-token DESTINATION bin)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/velloq-token.1 DESTINATION share/man/man1
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
