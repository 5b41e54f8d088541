# The release archives, made by CPack from the install rules, each with a .sha256 file beside it:
#
#   tarn_device-VERSION-linux-x86_64.tar.gz   the Linux install tree (cmake/TarnInstall.cmake)
#   tarn_device-VERSION-windows.zip           include/tarn_device.h, README.md, LICENSE and, side
#                                             by side, x64/ and x86/: the DLL, its .lib, .dll.a and
#                                             .def, and tarn.exe
#
# The zip holds both widths, so it is made from the two Windows build trees together: either
# tree's CPack configuration installs the "windows_zip" component of itself and of the other
# width's tree (TARN_RELEASE_OTHER_WIDTH_DIR, by default the sibling preset folder).
# scripts/release.sh builds the presets and makes both archives.
set(CPACK_PACKAGE_NAME tarn_device)
set(CPACK_PACKAGE_VENDOR "the tarn_device developers")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)

if(WIN32)
    if(TARN_ARCH_BITS EQUAL 64)
        set(TARN_RELEASE_ARCH x64)
        set(other_bits 32)
    else()
        set(TARN_RELEASE_ARCH x86)
        set(other_bits 64)
    endif()
    set(TARN_RELEASE_OTHER_WIDTH_DIR ${CMAKE_BINARY_DIR}/../win${other_bits} CACHE PATH
        "Build tree of the other Windows width, whose files the release zip also holds")

    # The zip's own flat layout, installed only when CPack asks for the component.
    install(TARGETS tarn_device tarn
        RUNTIME DESTINATION ${TARN_RELEASE_ARCH} COMPONENT windows_zip EXCLUDE_FROM_ALL
        ARCHIVE DESTINATION ${TARN_RELEASE_ARCH} COMPONENT windows_zip EXCLUDE_FROM_ALL)
    install(FILES ${TARN_WINDOWS_LINK_FILES}
        DESTINATION ${TARN_RELEASE_ARCH} COMPONENT windows_zip EXCLUDE_FROM_ALL)
    install(FILES ${PROJECT_SOURCE_DIR}/include/tarn_device.h
        DESTINATION include COMPONENT windows_zip EXCLUDE_FROM_ALL)
    install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION . COMPONENT windows_zip EXCLUDE_FROM_ALL)

    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME tarn_device-${PROJECT_VERSION}-windows)
    set(CPACK_INSTALL_CMAKE_PROJECTS
        ${CMAKE_BINARY_DIR} tarn_device windows_zip /
        ${TARN_RELEASE_OTHER_WIDTH_DIR} tarn_device windows_zip /)
else()
    set(CPACK_GENERATOR TGZ)
    set(CPACK_PACKAGE_FILE_NAME
        tarn_device-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
endif()

include(CPack)
