include(CMakePackageConfigHelpers)

# A relative PUBLIC_HEADER is looked up from the top of the tree at install
# time; name the header by its full path.
set_target_properties(brovaclient PROPERTIES
  PUBLIC_HEADER ${PROJECT_SOURCE_DIR}/client/include/brovaclient.h)
install(TARGETS brovaclient brovaclient_shared EXPORT brovaclientTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The C++ API: headers only, beside brovaclient.h.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/client/include/brova
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.hpp")
if(TARGET sitecfg)
  install(TARGETS sitecfg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/client/error/BrovaErrorDB.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/brova/config)

install(EXPORT brovaclientTargets
  NAMESPACE brova::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/brovaclient)
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/brovaclientConfig.cmake.in
  ${PROJECT_BINARY_DIR}/brovaclientConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/brovaclient)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/brovaclientConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/brovaclientConfig.cmake
  ${PROJECT_BINARY_DIR}/brovaclientConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/brovaclient)

file(RELATIVE_PATH BROVA_PC_PREFIX_FROM_PCDIR
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" BROVA_PC_PREFIX_FROM_PCDIR "${BROVA_PC_PREFIX_FROM_PCDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/brovaclient.pc.in
  ${PROJECT_BINARY_DIR}/brovaclient.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/brovaclient.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
