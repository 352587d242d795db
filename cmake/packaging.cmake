# Installing and shipping rilo-desktop.
#
# `cmake --install` (honouring CMAKE_INSTALL_PREFIX and DESTDIR) puts the
# program's install tree under the prefix:
#   bin/rilo-desktop
#   share/applications/<identifier>.desktop
#   share/icons/hicolor/{scalable,16x16 ... 512x512}/apps/<identifier>.{svg,png}
#   share/metainfo/<identifier>.metainfo.xml
#   share/doc/rilo-desktop/{copyright,OFL-Inter.txt}
#   share/man/man1/rilo-desktop.1.gz
# The desktop entry, metainfo, copyright file, manual page and the archive's
# install.sh are made from the templates in packaging/ with the build
# settings; the icons are rendered from packaging/rilo-icon.svg at build time.
#
# CPack (`cpack -B <folder>`; scripts/package.sh) makes two packages:
#   rilo-desktop_<version>_<debian arch>.deb   the tree under /usr, Depends
#       from dpkg-shlibdeps, plus the Debian changelog and manual page
#   rilo-desktop-<version>-linux-<arch>.tar.gz   the per-user archive: one
#       top folder rilo-desktop-<version>/ holding the install tree (without
#       the manual page) and install.sh
# Install components: Runtime (both packages), Manual (default install and
# the .deb), Debian (the .deb only), Archive (the archive only).
if(NOT TARGET rilo-desktop)
  return()
endif()

include(GNUInstallDirs)

find_program(RILO_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(RILO_GZIP gzip REQUIRED)

set(RILO_IDENTIFIER "${RILO_PRODUCTION_IDENTIFIER}")
set(RILO_PACKAGE_CONTACT "desktop@${RILO_PRODUCT_DOMAIN}")
set(RILO_SCREENSHOT_URL "https://${RILO_PRODUCT_DOMAIN}/desktop/screenshots/main-window.png")
string(TOUPPER "${RILO_PACKAGE_NAME}" RILO_PACKAGE_NAME_UPPER)
set(RILO_ICON_SIZES 16 22 24 32 48 64 128 256 512)

# The release date: SOURCE_DATE_EPOCH when set, else the time of the last
# commit, so that the same sources give the same metadata.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE rilo_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE rilo_git_status)
  if(rilo_git_status EQUAL 0 AND rilo_commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${rilo_commit_time}")
    set(rilo_commit_epoch ON)
  endif()
endif()
string(TIMESTAMP RILO_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP RILO_RELEASE_DATE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
if(rilo_commit_epoch)
  unset(ENV{SOURCE_DATE_EPOCH})
endif()

# Where packaging files are made; the install rules read them from here.
set(RILO_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
set(RILO_PACKAGING_SRC ${PROJECT_SOURCE_DIR}/packaging)
set(RILO_DESKTOP_FILE ${RILO_PACKAGING_OUT}/${RILO_IDENTIFIER}.desktop)
set(RILO_METAINFO_FILE ${RILO_PACKAGING_OUT}/${RILO_IDENTIFIER}.metainfo.xml)
set(RILO_OFL_FILE ${PROJECT_SOURCE_DIR}/resources/sign_in_reply/OFL-Inter.txt)

# The font licence as the body of a copyright-file License paragraph: every
# line indented by one space, empty lines written " .".
file(READ ${RILO_OFL_FILE} rilo_ofl)
string(REGEX REPLACE "[ \t\r]*\n" "\n" rilo_ofl "${rilo_ofl}")
string(REGEX REPLACE "\n+$" "" rilo_ofl "${rilo_ofl}")
string(REPLACE "\n" "\n " rilo_ofl " ${rilo_ofl}")
string(REGEX REPLACE "\n \n" "\n .\n" rilo_ofl "${rilo_ofl}")
string(REGEX REPLACE "\n \n" "\n .\n" RILO_OFL_TEXT "${rilo_ofl}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${RILO_OFL_FILE})

configure_file(${RILO_PACKAGING_SRC}/app.desktop.in ${RILO_DESKTOP_FILE} @ONLY)
configure_file(${RILO_PACKAGING_SRC}/metainfo.xml.in ${RILO_METAINFO_FILE} @ONLY)
configure_file(${RILO_PACKAGING_SRC}/copyright.in ${RILO_PACKAGING_OUT}/copyright @ONLY)
configure_file(${RILO_PACKAGING_SRC}/changelog.in ${RILO_PACKAGING_OUT}/changelog @ONLY)
configure_file(${RILO_PACKAGING_SRC}/rilo-desktop.1.in ${RILO_PACKAGING_OUT}/${RILO_PACKAGE_NAME}.1 @ONLY)
configure_file(${RILO_PACKAGING_SRC}/install.sh.in ${RILO_PACKAGING_OUT}/install.sh @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Icons, rendered from the one SVG.
set(rilo_icon_outputs)
set(rilo_icon_dir ${RILO_PACKAGING_OUT}/icons/hicolor)
set(rilo_scalable ${rilo_icon_dir}/scalable/apps/${RILO_IDENTIFIER}.svg)
add_custom_command(
  OUTPUT ${rilo_scalable}
  COMMAND ${CMAKE_COMMAND} -E copy ${RILO_PACKAGING_SRC}/rilo-icon.svg ${rilo_scalable}
  DEPENDS ${RILO_PACKAGING_SRC}/rilo-icon.svg
  COMMENT "Copying the scalable icon"
  VERBATIM)
list(APPEND rilo_icon_outputs ${rilo_scalable})
foreach(size ${RILO_ICON_SIZES})
  set(png ${rilo_icon_dir}/${size}x${size}/apps/${RILO_IDENTIFIER}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${rilo_icon_dir}/${size}x${size}/apps
    COMMAND ${RILO_RSVG_CONVERT} --width ${size} --height ${size} --format png --output ${png}
            ${RILO_PACKAGING_SRC}/rilo-icon.svg
    DEPENDS ${RILO_PACKAGING_SRC}/rilo-icon.svg
    COMMENT "Rendering the ${size}x${size} icon"
    VERBATIM)
  list(APPEND rilo_icon_outputs ${png})
endforeach()

# Compressed without a time stamp (gzip -n), as Debian wants.
foreach(name changelog ${RILO_PACKAGE_NAME}.1)
  add_custom_command(
    OUTPUT ${RILO_PACKAGING_OUT}/${name}.gz
    COMMAND ${RILO_GZIP} -9 -n -c ${RILO_PACKAGING_OUT}/${name} > ${RILO_PACKAGING_OUT}/${name}.gz
    DEPENDS ${RILO_PACKAGING_OUT}/${name}
    COMMENT "Compressing ${name}")
endforeach()

add_custom_target(rilo_desktop_files ALL
  DEPENDS ${rilo_icon_outputs} ${RILO_PACKAGING_OUT}/changelog.gz ${RILO_PACKAGING_OUT}/${RILO_PACKAGE_NAME}.1.gz)

# ---- Install rules ------------------------------------------------------------

install(TARGETS rilo-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
install(FILES ${RILO_DESKTOP_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT Runtime)
install(FILES ${RILO_METAINFO_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT Runtime)
install(DIRECTORY ${RILO_PACKAGING_OUT}/icons/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons COMPONENT Runtime)
install(FILES ${RILO_PACKAGING_OUT}/copyright ${RILO_OFL_FILE} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime)
install(FILES ${RILO_PACKAGING_OUT}/${RILO_PACKAGE_NAME}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT Manual)
install(FILES ${RILO_PACKAGING_OUT}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Debian
        EXCLUDE_FROM_ALL)
install(PROGRAMS ${RILO_PACKAGING_OUT}/install.sh DESTINATION . COMPONENT Archive EXCLUDE_FROM_ALL)

# ---- Packages -------------------------------------------------------------------

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
  set(RILO_ARCHIVE_ARCH x86_64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(RILO_ARCHIVE_ARCH aarch64)
else()
  set(RILO_ARCHIVE_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()
set(RILO_ARCHIVE_TOP ${RILO_PACKAGE_NAME}-${PROJECT_VERSION})
set(RILO_ARCHIVE_NAME ${RILO_PACKAGE_NAME}-${PROJECT_VERSION}-linux-${RILO_ARCHIVE_ARCH})

set(CPACK_PACKAGE_NAME ${RILO_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${RILO_PRODUCT_NAME})
set(CPACK_PACKAGE_CONTACT "${RILO_PRODUCT_NAME} <${RILO_PACKAGE_CONTACT}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${RILO_PACKAGE_DESCRIPTION}")
# The extended description, in lines that fit the Debian control file.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "${RILO_PRODUCT_NAME} shows the ${RILO_PRODUCT_NAME} web client in one window and gives it"
  "what a browser page cannot have: sign-in through the system browser or with"
  "an e-mail code, secrets kept only in the desktop's Secret Service, an"
  "encrypted local copy of each member's workspace, crash-safe saving of files"
  "to places the user picks, and confirmation before a link leaves the"
  "application.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://${RILO_PRODUCT_DOMAIN}/")
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_STRIP_FILES ON)
set(CPACK_THREADS 0)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Sign-in secrets live in the desktop's Secret Service; without one the
# program runs but cannot keep a sign-in.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

# What each generator installs (see the components above).
set(RILO_CPACK_PROJECT "${CMAKE_BINARY_DIR};${PROJECT_NAME}")
configure_file(${RILO_PACKAGING_SRC}/cpack_generators.cmake.in ${RILO_PACKAGING_OUT}/cpack_generators.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${RILO_PACKAGING_OUT}/cpack_generators.cmake)

include(CPack)

# What scripts/package.sh and the package tests need to know of this build.
file(CONFIGURE OUTPUT ${RILO_PACKAGING_OUT}/package-info.sh CONTENT
"IDENTIFIER='${RILO_IDENTIFIER}'
VERSION='${PROJECT_VERSION}'
ARCHIVE='packages/${RILO_ARCHIVE_NAME}.tar.gz'
")
