# zidiz-dkms: the pin driver's source under /usr/src/zidiz-<version>, which
# DKMS builds into zidiz.ko on the board, for each of its kernels.
set(zidiz_dkms_dir ${PROJECT_BINARY_DIR}/zidiz-dkms)
foreach(f dkms.conf postinst prerm)
  configure_file(packaging/zidiz-dkms/${f}.in ${zidiz_dkms_dir}/${f} @ONLY)
endforeach()
# zidiz.h, the device's interface, lies beside the source, where Kbuild finds it.
install(FILES pin-driver/Kbuild pin-driver/zidiz.c uapi/zidiz.h ${zidiz_dkms_dir}/dkms.conf
        DESTINATION src/zidiz-${PROJECT_VERSION} COMPONENT zidiz-dkms)
# How a board's device tree names the pins, and an overlay for a Raspberry Pi.
install(FILES pin-driver/bindings/zidiz,gpio-pins.yaml pin-driver/overlays/raspberrypi.dts
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zidiz-dkms COMPONENT zidiz-dkms)
zidiz_deb_package(zidiz-dkms ARCH all SECTION kernel DEPENDS dkms
  CONTROL ${zidiz_dkms_dir}/postinst ${zidiz_dkms_dir}/prerm
  DESCRIPTION "pin driver for zidiz over a board's GPIO lines, built by DKMS
This package holds the source of zidiz.ko, a kernel module that serves
/dev/zidiz0 for the zidiz tool over the kernel's own GPIO lines (gpiolib),
and has DKMS build it for every installed kernel whose headers are
installed, now and whenever a kernel is installed later.

The driver binds to the device-tree node that lists the board's pins, each
one's line, label and direction, as the binding in /usr/share/doc/zidiz-dkms
describes.")
