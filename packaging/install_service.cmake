# Run by `cmake --install` (and by CPack): the systemd unit and the configuration. Both depend on
# the prefix chosen at install time, which for a package differs from the build's.
# FEED_PACKAGING_DIR and FEED_CONFIG_EXAMPLE are set by the install step before this script.
set(prefix "${CMAKE_INSTALL_PREFIX}")
# The GNU rule: /usr keeps its configuration in /etc, any other prefix in <prefix>/etc.
if(prefix STREQUAL "/usr" OR prefix STREQUAL "/")
  set(SYSCONFDIR "/etc")
else()
  set(SYSCONFDIR "${prefix}/etc")
endif()
string(REGEX REPLACE "/$" "" prefix "${prefix}")
set(BINDIR "${prefix}/bin")
set(DOCDIR "${prefix}/share/doc/feed")

set(unit "$ENV{DESTDIR}${prefix}/lib/systemd/system/feed.service")
message(STATUS "Installing: ${unit}")
configure_file("${FEED_PACKAGING_DIR}/feed.service.in" "${unit}" @ONLY)

# An operator's configuration is never overwritten; a package marks it as a conffile instead.
set(config "$ENV{DESTDIR}${SYSCONFDIR}/feed/config.yml")
if(EXISTS "${config}")
  message(STATUS "Up-to-date (kept as is): ${config}")
else()
  # file(INSTALL) adds DESTDIR itself.
  file(INSTALL "${FEED_CONFIG_EXAMPLE}" DESTINATION "${SYSCONFDIR}/feed"
       RENAME config.yml PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
