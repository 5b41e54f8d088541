# What `cmake --install` puts in a prefix: the header, the library a host links, the tools, the
# README and licence, and the files that find the library again: a CMake package (the imported
# target tarn_device::tarn_device) and, on Linux, tarn_device.pc. Both describe only the shared
# library; the static cores the tools are built from stay inside the build.
#
#   Linux:   include/tarn_device.h
#            lib/libtarn_device.so.<version>, .so.<major> (the SONAME), .so (for the linker)
#            bin/tarn, bin/tarn-devsim
#            libexec/tarn_device/: the Wine registration scripts tarn-devsim --register-wine runs
#            lib/cmake/tarn_device/, lib/pkgconfig/tarn_device.pc
#            share/man/man1/tarn.1, and tarn's completions for bash, zsh and fish under share/
#            (tools/tarn/CMakeLists.txt)
#   Windows: bin/tarn_device64.dll (or 32), bin/tarn.exe
#            lib/tarn_device64.lib (MSVC), .dll.a (mingw-w64), .def
#            include/tarn_device.h, lib/cmake/tarn_device/, lib/pkgconfig/tarn_device.pc
#   both:    share/doc/tarn_device/README.md, LICENSE, THIRD-PARTY-NOTICES
#
# Components: runtime (library and tools), development (header, import libraries, package files),
# documentation. The release archives (cmake/TarnRelease.cmake) reuse them.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TARN_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarn_device)

set_target_properties(tarn_device PROPERTIES EXPORT_NAME tarn_device)
if(NOT WIN32)
    # The nine exports are the whole interface; SOVERSION changes only when they do.
    set_target_properties(tarn_device PROPERTIES
        VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

install(TARGETS tarn_device EXPORT tarn_device_targets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
        NAMELINK_COMPONENT development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tarn_device.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
if(WIN32)
    # The MSVC import library and the .def both are made beside the DLL (src/CMakeLists.txt).
    set(TARN_WINDOWS_LINK_FILES
        $<TARGET_FILE_DIR:tarn_device>/$<TARGET_FILE_BASE_NAME:tarn_device>.lib
        $<TARGET_FILE_DIR:tarn_device>/$<TARGET_FILE_BASE_NAME:tarn_device>.def)
    install(FILES ${TARN_WINDOWS_LINK_FILES}
        DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
endif()

set(TARN_INSTALLED_TOOLS tarn)
if(TARGET tarn-devsim)
    list(APPEND TARN_INSTALLED_TOOLS tarn-devsim)
    # Where tarn-devsim looks for them (tools/devsim/CMakeLists.txt), in the layout of scripts/.
    set(scripts_destination ${CMAKE_INSTALL_LIBEXECDIR}/tarn_device)
    install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/wine-register-device.sh
                     ${PROJECT_SOURCE_DIR}/scripts/wine-unregister-device.sh
                     ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh
        DESTINATION ${scripts_destination} COMPONENT runtime)
    install(FILES ${PROJECT_SOURCE_DIR}/scripts/lib/wine-env.sh
                  ${PROJECT_SOURCE_DIR}/scripts/lib/wine-registry.sh
        DESTINATION ${scripts_destination}/lib COMPONENT runtime)
endif()
install(TARGETS ${TARN_INSTALLED_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT runtime)

set(TARN_DOCUMENT_FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
    ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES)
install(FILES ${TARN_DOCUMENT_FILES} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT documentation)

# The CMake package. The version file also refuses a package of the other width, so a 32-bit
# host project never picks up tarn_device64.
install(EXPORT tarn_device_targets NAMESPACE tarn_device:: FILE tarn_deviceTargets.cmake
    DESTINATION ${TARN_CMAKE_PACKAGE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tarn_deviceConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/tarn_deviceConfig.cmake
    INSTALL_DESTINATION ${TARN_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tarn_deviceConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarn_deviceConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/tarn_deviceConfigVersion.cmake
    DESTINATION ${TARN_CMAKE_PACKAGE_DIR} COMPONENT development)

# Relocatable: the prefix is found from the .pc file's own folder, so the file stays right
# wherever the tree is installed or unpacked. On Windows -ltarn_device64 finds the .dll.a.
file(RELATIVE_PATH TARN_PC_PREFIX_FROM_PCFILEDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
set(TARN_PC_LIBRARY tarn_device${TARN_ARCH_BITS})
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarn_device.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tarn_device.pc
    @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarn_device.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
