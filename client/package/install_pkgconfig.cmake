# Run at install time: writes the pkg-config files for the prefix being installed to, and lists
# them in the manifest.
# Set by the caller: GM_PC_SOURCE_DIR, CMAKE_INSTALL_LIBDIR, GM_INSTALL_INCLUDEDIR, PROJECT_VERSION.
foreach(pc glyphmill-platform glyphmill-access)
  set(installed "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/${pc}.pc")
  message(STATUS "Installing: $ENV{DESTDIR}${installed}")
  configure_file("${GM_PC_SOURCE_DIR}/${pc}.pc.in" "$ENV{DESTDIR}${installed}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${installed}")  # as CMake's own: without DESTDIR
endforeach()
