# The Debian package: cpack -G DEB in the build directory.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quern)
set(CPACK_PACKAGE_CONTACT "quern maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small POP3 mail service with local delivery")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "quernd is a POP3 daemon (a thread per connection, or systemd socket
activation), querndc serves one POP3 session for a super-server (inetd,
xinetd, a systemd socket unit, stunnel), and quernput stores a message
from a mail transfer agent in a user's mailbox directory, one file per
message. quernlmtp takes the same deliveries over LMTP, from a mail
transfer agent on this host or another.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS passwd)
set(CPACK_DEBIAN_PACKAGE_PROVIDES pop3-server)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xinetd | inet-superserver, stunnel4, postfix | mail-transport-agent, logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/packaging/debian/postinst
  ${PROJECT_BINARY_DIR}/packaging/debian/prerm
  ${PROJECT_BINARY_DIR}/packaging/debian/postrm
  ${PROJECT_BINARY_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
