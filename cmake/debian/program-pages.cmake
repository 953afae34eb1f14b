# Run by CPack once it has installed each package's files into its staging tree, before it
# packs them (CPACK_PRE_BUILD_SCRIPTS): every program a package installs needs its manual
# page in the same package. The programs are whatever landed in the package's bin folder,
# built targets and installed scripts alike, so a new one without a page fails the
# packaging by itself, naming the page to write.
#
# CPACK_CAN_TULK_BINDIR and CPACK_CAN_TULK_MANDIR are the two folders below the packaging
# prefix (GNUInstallDirs' bin and share/man).
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  set(tree "${CPACK_TEMPORARY_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX}")
  string(TOUPPER ${component} upper)
  file(GLOB programs LIST_DIRECTORIES false RELATIVE "${tree}/${CPACK_CAN_TULK_BINDIR}"
    "${tree}/${CPACK_CAN_TULK_BINDIR}/*")
  foreach(program IN LISTS programs)
    if(NOT EXISTS "${tree}/${CPACK_CAN_TULK_MANDIR}/man1/${program}.1.gz")
      message(FATAL_ERROR "${CPACK_DEBIAN_${upper}_PACKAGE_NAME}: ${program} has no manual page: write "
                          "docs/man/${program}.1 (every program the package installs needs one)")
    endif()
  endforeach()
endforeach()
