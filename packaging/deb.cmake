# Debian packages with CPack: cpack -G DEB in a build tree gives
# zidiz_<version>_<arch>.deb. Depends is computed from the built binary when
# cpack runs (packaging/libc-depends). Two runs from the same commit give the
# same bytes: every time stamp is SOURCE_DATE_EPOCH, which defaults to the
# last commit's date (the changelog's without git), and no mode depends on
# the umask.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
  set(deb_arch armhf)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE deb_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zidiz)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZIDIZ_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_CUSTOM_INSTALL_VARIABLES "ZIDIZ_DEB_LAYOUT=TRUE")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZIDIZ_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://zidiz.example.org/")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "list, read and drive the GPIO pins of a board")
set(CPACK_PACKAGE_DESCRIPTION "zidiz is a small command-line tool for embedded Linux boards. It lists the
GPIO pins that the pin driver offers through /dev/zidiz0, prints the level
of one pin chosen by index or label, and drives an output pin high or low.

It is made for scripts: one line per result on standard output and an exit
status to test. Members of the group gpio may use the device without root.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst)
if(deb_arch STREQUAL "armhf")
  # armhf systems exist for ARMv6 boards, which can't run an armv7-a binary.
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/preinst)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/deb-post-build.cmake)

# The lintian tags the package accepts, each with its reason; only the
# package has them. Then every directory gets mode 0755: cpack creates them
# under the caller's umask, and the package would carry it.
install(CODE "
  if(ZIDIZ_DEB_LAYOUT)
    file(INSTALL \"${PROJECT_SOURCE_DIR}/packaging/lintian-overrides\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/lintian/overrides\"
         RENAME zidiz FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    file(GLOB_RECURSE dirs LIST_DIRECTORIES true \"\${root}/*\")
    foreach(d \"\${root}\" \${dirs})
      if(IS_DIRECTORY \"\${d}\")
        file(CHMOD \"\${d}\" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      endif()
    endforeach()
  endif()
")

execute_process(COMMAND date -u -d "${ZIDIZ_RELEASE_DATE}" +%s
                OUTPUT_VARIABLE zidiz_release_epoch OUTPUT_STRIP_TRAILING_WHITESPACE)

# Read by cpack when it runs, so that Depends and the time stamps follow the
# binary and the commit of that moment.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/CPackProject.cmake)
file(GENERATE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} CONTENT "
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/packaging/libc-depends $<TARGET_FILE:zidiz> ${CMAKE_READELF}
                OUTPUT_VARIABLE deps OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR \"cannot compute Depends for $<TARGET_FILE:zidiz>\")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS \"\${deps}\")

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C \"${PROJECT_SOURCE_DIR}\" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0 OR NOT epoch MATCHES \"^[0-9]+\$\")
    set(epoch ${zidiz_release_epoch})
  endif()
  set(ENV{SOURCE_DATE_EPOCH} \${epoch})
endif()
")

include(CPack)
