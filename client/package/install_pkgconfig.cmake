# Run at install time: writes the pkg-config files for the prefix being installed to.
# Set by the caller: GM_PC_SOURCE_DIR, CMAKE_INSTALL_LIBDIR, GM_INSTALL_INCLUDEDIR, PROJECT_VERSION.
foreach(pc glyphmill-platform glyphmill-access)
  set(destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/${pc}.pc")
  message(STATUS "Installing: ${destination}")
  configure_file("${GM_PC_SOURCE_DIR}/${pc}.pc.in" "${destination}" @ONLY)
endforeach()
