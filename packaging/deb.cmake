# The Debian package: `cpack -G DEB` in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr (scripts/package does both). The binaries go
# in stripped; their debug information goes into the -dbgsym package beside
# it, found by build id under /usr/lib/debug/.build-id.
set(KV_VERSION "0.1.0" CACHE STRING "Version of the Debian package")
set(CPACK_PACKAGE_CONTACT "KestrelVault maintainers <maintainers@kestrelvault.example>")

# Documentation and manual pages, compressed as Debian wants them.
set(kv_docdir share/doc/kestrelvault-writer)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${kv_docdir})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md DESTINATION ${kv_docdir} RENAME README.systemd.md)
install(FILES debian/copyright DESTINATION ${kv_docdir})
set(kv_gz ${CMAKE_CURRENT_BINARY_DIR}/gz)
install(CODE "
  file(MAKE_DIRECTORY \"${kv_gz}\")
  string(TIMESTAMP KV_CHANGELOG_DATE \"%a, %d %b %Y %H:%M:%S +0000\" UTC)
  set(CPACK_PACKAGE_VERSION \"${KV_VERSION}\")
  set(CPACK_PACKAGE_CONTACT \"${CPACK_PACKAGE_CONTACT}\")
  # Each install writes its own files and renames them into place: tests
  # install the same build at the same time.
  string(TIMESTAMP kv_tmp \"%s%f\")
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog.in\" \"${kv_gz}/changelog.\${kv_tmp}\" @ONLY)
  set(kv_sources \"${kv_gz}/changelog.\${kv_tmp}\")
  set(kv_names changelog)
  foreach(page kestrelvault-writer.1 kestrelvault-retention.1 kestrelvault-instances.1)
    list(APPEND kv_sources \"${CMAKE_CURRENT_SOURCE_DIR}/man/\${page}\")
    list(APPEND kv_names \${page})
  endforeach()
  foreach(source name IN ZIP_LISTS kv_sources kv_names)
    execute_process(COMMAND gzip -9nc \"\${source}\" OUTPUT_FILE \"${kv_gz}/\${name}.gz.\${kv_tmp}\"
      RESULT_VARIABLE kv_status)
    if(NOT kv_status EQUAL 0)
      message(FATAL_ERROR \"gzip \${source}: \${kv_status}\")
    endif()
    file(RENAME \"${kv_gz}/\${name}.gz.\${kv_tmp}\" \"${kv_gz}/\${name}.gz\")
  endforeach()
  file(REMOVE \"${kv_gz}/changelog.\${kv_tmp}\")
")
install(FILES ${kv_gz}/changelog.gz DESTINATION ${kv_docdir})
install(FILES ${kv_gz}/kestrelvault-writer.1.gz ${kv_gz}/kestrelvault-retention.1.gz ${kv_gz}/kestrelvault-instances.1.gz
  DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrelvault-writer)
set(CPACK_PACKAGE_VERSION ${KV_VERSION})
set(CPACK_PACKAGE_VENDOR "KestrelVault")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "recorder for RTSP network cameras (MPEG-TS segments, HLS playlists)")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A headless recorder for tens or hundreds of RTSP cameras: H.264 over RTP
into one-minute MPEG-TS segments with HLS media and master playlists
kept up to date, so that ordinary HLS players can watch the recording.
.
The package holds the recorder, its systemd units (one process for all
cameras, or instances per group of cameras), a retention command with a
timer that deletes the oldest segments to keep the disk within limits,
an nginx site that serves the recording tree to players on other
machines and a viewer page for the browser.")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kestrelvault.example/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "nginx")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/prerm
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# Installed with DESTDIR into the package's tree under the prefix /usr, so
# that the units and the site name the installed paths.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/deb)
include(CPack)
