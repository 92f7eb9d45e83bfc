# Run at install time: writes the worker's user unit for the prefix being installed to, so that
# its ExecStart names the worker that this install puts there, and lists it in the manifest.
# Set by the caller: GM_UNIT_SOURCE (the unit's template), GM_UNIT_DIR (where the unit goes:
# empty for lib/systemd/user of the prefix, a path relative to the prefix, or an absolute one)
# and GM_WORKER_INSTALL_DIR (the worker's folder, relative to the prefix or absolute).
if(IS_ABSOLUTE "${GM_WORKER_INSTALL_DIR}")
  set(GM_WORKER_INSTALLED_PATH "${GM_WORKER_INSTALL_DIR}/glyphmill-worker")
else()
  set(GM_WORKER_INSTALLED_PATH "${CMAKE_INSTALL_PREFIX}/${GM_WORKER_INSTALL_DIR}/glyphmill-worker")
endif()
if(GM_UNIT_DIR STREQUAL "")
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/user")
elseif(IS_ABSOLUTE "${GM_UNIT_DIR}")
  set(unit_dir "${GM_UNIT_DIR}")
else()
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/${GM_UNIT_DIR}")
endif()
set(installed "${unit_dir}/glyphmill-worker.service")
message(STATUS "Installing: $ENV{DESTDIR}${installed}")
configure_file("${GM_UNIT_SOURCE}" "$ENV{DESTDIR}${installed}" @ONLY)
# As CMake's own entries: the path without DESTDIR.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${installed}")
