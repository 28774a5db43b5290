# What an installed copy needs beyond the library and its headers (which
# src/ installs): the CMake package, the pkg-config files, the image schema,
# the scripts and the stand-ins. Components: "zrpti" (the library and all of
# this but the stand-ins), "platform" (the stand-in runtime and analyzer,
# below) and "examples" (examples/CMakeLists.txt). The stand-ins' rules live
# here rather than in platform/, which the fuzz builds take on its own.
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

# The pkg-config files link each library after an archive whose one object
# refers to it (cmake/zrpti_load.c): libzrpti_load.a to zrptiGetVersion,
# libzrruntime_load.a to the runtime's zrApiName.
function(zrpti_add_load_archive library function component)
  add_library(${library}_load STATIC ${PROJECT_SOURCE_DIR}/cmake/zrpti_load.c)
  target_compile_definitions(${library}_load PRIVATE
    ZRPTI_LOAD_FUNCTION=${function} ZRPTI_LOAD_NAME=zrpti_load_lib${library})
  install(TARGETS ${library}_load ARCHIVE DESTINATION ${ZRPTI_INSTALL_LIBDIR}
    COMPONENT ${component})
endfunction()
zrpti_add_load_archive(zrpti zrptiGetVersion zrpti)
zrpti_add_load_archive(zrruntime zrApiName platform)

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

# The component "platform": the platform a tool is developed and tested
# against when no GPU is present, left out where a real platform's packages
# bring the runtime and the analyzer.
install(TARGETS zrruntime zranalyzer LIBRARY DESTINATION ${ZRPTI_INSTALL_LIBDIR}
  COMPONENT platform NAMELINK_COMPONENT platform)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/zrplatform
  DESTINATION ${ZRPTI_INSTALL_INCLUDEDIR} COMPONENT platform)
configure_file(${PROJECT_SOURCE_DIR}/cmake/zrruntime.pc.in ${package_dir}/zrruntime.pc @ONLY)
install(FILES ${package_dir}/zrruntime.pc DESTINATION ${ZRPTI_INSTALL_PKGCONFIGDIR}
  COMPONENT platform)
