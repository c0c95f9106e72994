# Debian packages with CPack: cpack -G DEB in a build tree gives one
# NAME_<version>_<arch>.deb per package declared below with zidiz_deb_package.
# Each package is a CPack component of the same name: its files are the
# install rules given COMPONENT NAME. Depends is computed from the built
# binaries when cpack runs (packaging/libc-depends). Two runs from the same
# commit give the same bytes: every time stamp is SOURCE_DATE_EPOCH, which
# defaults to the last commit's date (the changelog's without git), and no
# mode depends on the umask.
# A cross build is labelled by its target; a native one by this system's
# dpkg: a 32-bit armhf system on a 64-bit kernel runs on an aarch64
# processor too.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
  set(deb_arch armhf)
elseif(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(deb_arch arm64)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE deb_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME zidiz)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZIDIZ_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_CUSTOM_INSTALL_VARIABLES "ZIDIZ_DEB_LAYOUT=TRUE")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZIDIZ_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://zidiz.example.org/")
# CPack puts the project's summary in front of every package's description
# unless the summary is its own default; each description below begins with
# the package's own summary line.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/deb-post-build.cmake)

# zidiz_deb_package(NAME ARCH any|all SECTION SECTION DESCRIPTION TEXT
#                   [LIBC_OF TARGET...] [DEPENDS TEXT] [RECOMMENDS TEXT] [CONTROL FILE...]
#                   [STANDS_IN_FOR PACKAGE] [STATIC_BUILT_USING TEXT] [COPYRIGHT FILE])
# Declares the package NAME, made of the install rules with COMPONENT NAME.
# ARCH any builds it for the build's architecture. TEXT's first line is the
# summary. LIBC_OF: Depends gets the C library these targets' files need.
# CONTROL: maintainer scripts. STANDS_IN_FOR: NAME holds PACKAGE's files
# and stands in for it as busybox-static does for busybox (Conflicts,
# Replaces and Provides PACKAGE). STATIC_BUILT_USING: the source packages
# linked into its binaries. Every package gets the copyright (COPYRIGHT in
# place of packaging/copyright), the changelog and
# packaging/NAME.lintian-overrides when that file exists.
function(zidiz_deb_package name)
  cmake_parse_arguments(PARSE_ARGV 1 arg ""
                        "ARCH;SECTION;DESCRIPTION;DEPENDS;RECOMMENDS;STANDS_IN_FOR;STATIC_BUILT_USING;COPYRIGHT"
                        "LIBC_OF;CONTROL")
  set_property(GLOBAL APPEND PROPERTY zidiz_deb_packages ${name})
  foreach(key ARCH SECTION DESCRIPTION DEPENDS RECOMMENDS LIBC_OF CONTROL STANDS_IN_FOR
              STATIC_BUILT_USING)
    set_property(GLOBAL PROPERTY zidiz_deb_${name}_${key} "${arg_${key}}")
  endforeach()
  if(NOT arg_COPYRIGHT)
    set(arg_COPYRIGHT ${PROJECT_SOURCE_DIR}/packaging/copyright)
  endif()
  install(FILES ${arg_COPYRIGHT} ${PROJECT_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${name} COMPONENT ${name})
endfunction()

# Run once every install rule is known (deferred to the end of the top
# directory): each package's layout, then CPack's configuration.
function(zidiz_deb_finish)
  get_property(packages GLOBAL PROPERTY zidiz_deb_packages)
  set(CPACK_COMPONENTS_ALL ${packages})
  set(depends_code "")
  foreach(name IN LISTS packages)
    foreach(key ARCH SECTION DESCRIPTION DEPENDS RECOMMENDS LIBC_OF CONTROL STANDS_IN_FOR
                STATIC_BUILT_USING)
      get_property(${key} GLOBAL PROPERTY zidiz_deb_${name}_${key})
    endforeach()
    string(TOUPPER ${name} up)
    set(CPACK_DEBIAN_${up}_PACKAGE_NAME ${name})
    if(ARCH STREQUAL "all")
      set(CPACK_DEBIAN_${up}_PACKAGE_ARCHITECTURE all)
    else()
      set(CPACK_DEBIAN_${up}_PACKAGE_ARCHITECTURE ${deb_arch})
    endif()
    set(CPACK_DEBIAN_${up}_PACKAGE_SECTION ${SECTION})
    set(CPACK_DEBIAN_${up}_DESCRIPTION "${DESCRIPTION}")
    if(RECOMMENDS)
      set(CPACK_DEBIAN_${up}_PACKAGE_RECOMMENDS "${RECOMMENDS}")
    endif()
    if(CONTROL)
      set(CPACK_DEBIAN_${up}_PACKAGE_CONTROL_EXTRA ${CONTROL})
    endif()
    if(STANDS_IN_FOR)
      foreach(field CONFLICTS REPLACES PROVIDES)
        set(CPACK_DEBIAN_${up}_PACKAGE_${field} ${STANDS_IN_FOR})
      endforeach()
    endif()
    if(STATIC_BUILT_USING)
      # CPack writes no field of this name; the source package's field, which
      # it does write, carries it on the next line. The source is zidiz.
      set(CPACK_DEBIAN_${up}_PACKAGE_SOURCE "${CMAKE_PROJECT_NAME}\nStatic-Built-Using: ${STATIC_BUILT_USING}")
    endif()
    # Each path is quoted in the code cpack reads: a build tree's path may
    # hold spaces.
    set(files "")
    foreach(t IN LISTS LIBC_OF)
      string(APPEND files " \"$<TARGET_FILE:${t}>\"")
    endforeach()
    string(APPEND depends_code "zidiz_deb_depends(${up} \"${DEPENDS}\"${files})\n")

    set(overrides ${PROJECT_SOURCE_DIR}/packaging/${name}.lintian-overrides)
    if(EXISTS ${overrides})
      # The lintian tags the package accepts, each with its reason; only the
      # package has them.
      install(CODE "
        if(ZIDIZ_DEB_LAYOUT)
          file(INSTALL \"${overrides}\"
               DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/lintian/overrides\"
               RENAME ${name} FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
        endif()" COMPONENT ${name})
    endif()
    # Debian ships man pages compressed. Then every directory gets mode
    # 0755: cpack creates them under the caller's umask, and the package
    # would carry it.
    install(CODE "
      if(ZIDIZ_DEB_LAYOUT)
        set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
        file(GLOB pages \"\${root}/${CMAKE_INSTALL_MANDIR}/man*/*\")
        foreach(page IN LISTS pages)
          if(NOT page MATCHES \"[.]gz\$\")
            execute_process(COMMAND gzip -9n -f \"\${page}\" COMMAND_ERROR_IS_FATAL ANY)
          endif()
        endforeach()
        file(GLOB_RECURSE dirs LIST_DIRECTORIES true \"\${root}/*\")
        foreach(d \"\${root}\" \${dirs})
          if(IS_DIRECTORY \"\${d}\")
            file(CHMOD \"\${d}\" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                             GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
          endif()
        endforeach()
      endif()" COMPONENT ${name})
  endforeach()

  execute_process(COMMAND date -u -d "${ZIDIZ_RELEASE_DATE}" +%s
                  OUTPUT_VARIABLE release_epoch OUTPUT_STRIP_TRAILING_WHITESPACE)
  # Read by cpack when it runs, so that Depends and the time stamps follow
  # the binaries and the commit of that moment.
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProject.cmake)
  file(GENERATE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} CONTENT "
# zidiz_deb_depends(COMPONENT DEPENDS FILE...): DEPENDS and the C library FILEs need.
function(zidiz_deb_depends component depends)
  set(deps \"\")
  foreach(file IN LISTS ARGN)
    execute_process(COMMAND \"${PROJECT_SOURCE_DIR}/packaging/libc-depends\" \"\${file}\" \"${CMAKE_READELF}\"
                    OUTPUT_VARIABLE dep OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"cannot compute Depends for \${file}\")
    endif()
    list(APPEND deps \"\${dep}\")
  endforeach()
  # The newest C library any of them needs.
  list(SORT deps COMPARE NATURAL ORDER DESCENDING)
  list(SUBLIST deps 0 1 deps)
  if(depends)
    list(APPEND deps \"\${depends}\")
  endif()
  list(JOIN deps \", \" deps)
  set(CPACK_DEBIAN_\${component}_PACKAGE_DEPENDS \"\${deps}\" PARENT_SCOPE)
endfunction()
${depends_code}
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C \"${PROJECT_SOURCE_DIR}\" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0 OR NOT epoch MATCHES \"^[0-9]+\$\")
    set(epoch ${release_epoch})
  endif()
  set(ENV{SOURCE_DATE_EPOCH} \${epoch})
endif()
")
  include(CPack)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL zidiz_deb_finish)

set(zidiz_control ${PROJECT_SOURCE_DIR}/packaging/postinst)
if(deb_arch STREQUAL "armhf")
  # armhf systems exist for ARMv6 boards, which can't run an armv7-a binary.
  list(APPEND zidiz_control ${PROJECT_SOURCE_DIR}/packaging/preinst)
endif()
set(zidiz_about "zidiz is a small command-line tool for embedded Linux boards. It lists the
GPIO pins that the pin driver offers through /dev/zidiz0, prints the level
of one pin chosen by index or label, and drives an output pin high or low.

It is made for scripts: one line per result on standard output and an exit
status to test. Members of the group gpio may use the device without root.")
# The postinst creates the group gpio with groupadd, of passwd: required,
# but not essential, so it may be missing unless asked for.
if(ZIDIZ_STATIC)
  zidiz_deb_package(zidiz-static ARCH any SECTION utils LIBC_OF zidiz DEPENDS passwd
    CONTROL ${zidiz_control} STANDS_IN_FOR zidiz STATIC_BUILT_USING "${ZIDIZ_STATIC_BUILT_USING}"
    COPYRIGHT ${ZIDIZ_STATIC_COPYRIGHT}
    DESCRIPTION "list, read and drive the GPIO pins of a board (static)
${zidiz_about}

This package holds the same tool linked statically with musl: it needs no
C library on the board, and installs in place of the zidiz package.")
  return()
endif()
zidiz_deb_package(zidiz ARCH any SECTION utils LIBC_OF zidiz DEPENDS passwd CONTROL ${zidiz_control}
  DESCRIPTION "list, read and drive the GPIO pins of a board
${zidiz_about}")

zidiz_deb_package(zidiz-sim ARCH any SECTION devel LIBC_OF zidiz-sim zidiz_sim RECOMMENDS zidiz
  DESCRIPTION "test scripts that drive zidiz without a board
zidiz-sim runs a command (a script, a make target, a shell) with a simulated
pin driver serving /dev/zidiz0 to every zidiz it starts, from a board
description: the pin map, and any fault of the driver on demand. Levels set
are kept for the run, the device calls can be logged, and no zidiz under it
reaches a real device. No root and no board are needed.")
