# The Debian package, made by CPack from what `cmake --install` installs:
#   cmake --build build --target package   ->   build/flash-update_<version>_<arch>.deb
# Its dependencies are worked out from the binaries by dpkg-shlibdeps (package dpkg-dev).

find_program(FLASH_GZIP gzip REQUIRED)

set(FLASH_PACKAGE_MAINTAINER "Flash Update maintainers <support@quenford.example>"
    CACHE STRING "Maintainer field of the Debian package")

# The package's documentation folder: its copyright and its changelog, as Debian requires of
# every package. A version without a Debian revision makes it a native package, whose
# changelog is changelog.gz.
set(FLASH_PACKAGE_DOC share/doc/flash-update)
# The day of the build (or of SOURCE_DATE_EPOCH), so that a reconfigure the same day changes nothing.
string(TIMESTAMP FLASH_PACKAGE_DATE "%a, %d %b %Y 00:00:00 +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${FLASH_GZIP} -9 -n -f -k ${CMAKE_BINARY_DIR}/packaging/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
  COMMENT "Compressing the package changelog"
  VERBATIM)
add_custom_target(package-changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${FLASH_PACKAGE_DOC})

# Folders made by the install step get the usual modes whatever the builder's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME flash-update)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quenford")
set(CPACK_PACKAGE_CONTACT "${FLASH_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "update or verify the flash memory of radios over a serial port")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[
Flash Update writes (updates) or verifies the flash memory of a family of six
radios over a serial port, from a Rom Update File (.ruf). Each run identifies
the radio and refuses a file meant for another model, and reports a run as
done only when the radio confirmed every frame. The package holds the desktop
program flash-update, flash-update-cli for scripts, production lines and many
radios at once, and radio-sim, a simulated radio on a pseudo-terminal for
trying the tools without a radio.]=])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FLASH_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://updates.quenford.example/flash/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debian ships binaries without their debugging symbols.
set(CPACK_STRIP_FILES ON)
# Only what the programs install: the test, benchmark and tool executables are never installed.
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
