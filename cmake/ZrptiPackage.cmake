# What an installed copy needs beyond the libraries and headers (which
# src/ and platform/ install): the CMake package, the pkg-config file, the
# image schema and the scripts. Components: "zrpti" (the library and all of
# this), "platform" (the stand-in runtime and analyzer, platform/CMakeLists.txt)
# and "examples" (examples/CMakeLists.txt).
include(CMakePackageConfigHelpers)

set(package_dir ${PROJECT_BINARY_DIR}/package)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zrptiConfig.cmake.in
  ${package_dir}/zrptiConfig.cmake
  INSTALL_DESTINATION ${ZRPTI_INSTALL_CMAKEDIR}
  PATH_VARS ZRPTI_INSTALL_INCLUDEDIR ZRPTI_INSTALL_LIBDIR ZRPTI_INSTALL_DATADIR)
# The interface version (zrptiGetVersion) is the major version; a new major
# version may change the interface.
write_basic_package_version_file(${package_dir}/zrptiConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${package_dir}/zrptiConfig.cmake ${package_dir}/zrptiConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/zrptiLinking.cmake
  DESTINATION ${ZRPTI_INSTALL_CMAKEDIR} COMPONENT zrpti)

configure_file(${PROJECT_SOURCE_DIR}/cmake/zrpti.pc.in ${package_dir}/zrpti.pc @ONLY)
install(FILES ${package_dir}/zrpti.pc DESTINATION ${ZRPTI_INSTALL_PKGCONFIGDIR} COMPONENT zrpti)

# scripts/decode-image finds the schema in share/zrpti when installed.
install(FILES ${PROJECT_SOURCE_DIR}/src/profiler/zrpti_protobuf.proto
  DESTINATION ${ZRPTI_INSTALL_DATADIR} COMPONENT zrpti)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/decode-image
  DESTINATION ${ZRPTI_INSTALL_BINDIR} RENAME zrpti-decode-image COMPONENT zrpti)
# scripts/zrpti-trace finds the libraries in ../lib when installed.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/zrpti-trace
  DESTINATION ${ZRPTI_INSTALL_BINDIR} COMPONENT zrpti)
