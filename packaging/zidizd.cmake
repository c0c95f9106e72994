# zidizd: the pin driver in user space, its unit, its configuration (a
# conffile, holding an example) and its man pages. The tool's package has
# the udev rule that gives /dev/zidiz0 to the group gpio, and the group.
if(ZIDIZ_STATIC)
  return()
endif()
install(FILES packaging/zidizd.service DESTINATION lib/systemd/system COMPONENT zidizd)
# The configuration goes to /etc, outside the package's prefix: only the
# package has it, as the lintian overrides are installed (file(INSTALL) puts
# DESTDIR in front, file(CHMOD) does not), and /etc gets the
# mode that the prefix's directories get, whatever the umask.
install(CODE "
  if(ZIDIZ_DEB_LAYOUT)
    set(etc \"\${CMAKE_INSTALL_PREFIX}/../etc\")
    file(INSTALL \"${PROJECT_SOURCE_DIR}/packaging/zidizd.conf\" DESTINATION \"\${etc}\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(CHMOD \"\$ENV{DESTDIR}\${etc}\" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                      GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()" COMPONENT zidizd)
zidiz_deb_package(zidizd ARCH any SECTION admin LIBC_OF zidizd
  DEPENDS "zidiz (= ${PROJECT_VERSION})"
  CONTROL ${PROJECT_SOURCE_DIR}/packaging/zidizd/conffiles ${PROJECT_SOURCE_DIR}/packaging/zidizd/postinst
          ${PROJECT_SOURCE_DIR}/packaging/zidizd/prerm ${PROJECT_SOURCE_DIR}/packaging/zidizd/postrm
  DESCRIPTION "pin driver for zidiz in user space, with no kernel module
zidizd serves /dev/zidiz0, the device the zidiz tool uses, from user space
through CUSE, over the GPIO lines that the kernel's GPIO character devices
offer. It needs no kernel module of its own, no headers and no compiler: any
kernel with CUSE and the GPIO character device will do, a 64-bit kernel
under a 32-bit system too.

Its pins (index, label, chip and line, direction and flags) come from
/etc/zidizd.conf, which it checks whole before it takes any line. It can't
run beside a loaded zidiz.ko, and says so.")
