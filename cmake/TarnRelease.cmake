# The release archives, made by CPack from the install rules, each with a .sha256 file beside it:
#
#   tarn_device-VERSION-linux-x86_64.tar.gz   the Linux install tree (cmake/TarnInstall.cmake)
#   tarn_device-VERSION-windows.zip           README.md, LICENSE, THIRD-PARTY-NOTICES and, side
#                                             by side, x64/ and x86/: each the whole install tree
#                                             of its width (bin/, include/, lib/ with the import
#                                             libraries, the CMake package and tarn_device.pc),
#                                             so find_package works from either folder
#
# The zip holds both widths, so it is made from the two Windows build trees together: either
# tree's CPack configuration installs itself and the other width's tree
# (TARN_RELEASE_OTHER_WIDTH_DIR, by default the sibling preset folder) into their folders.
# scripts/release.sh builds the presets and makes both archives.
set(CPACK_PACKAGE_NAME tarn_device)
set(CPACK_PACKAGE_VENDOR "the tarn_device developers")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)

if(WIN32)
    if(TARN_ARCH_BITS EQUAL 64)
        set(TARN_RELEASE_ARCH x64)
        set(TARN_RELEASE_OTHER_ARCH x86)
        set(other_bits 32)
    else()
        set(TARN_RELEASE_ARCH x86)
        set(TARN_RELEASE_OTHER_ARCH x64)
        set(other_bits 64)
    endif()
    set(TARN_RELEASE_OTHER_WIDTH_DIR ${CMAKE_BINARY_DIR}/../win${other_bits} CACHE PATH
        "Build tree of the other Windows width, whose files the release zip also holds")

    # The top of the zip: the documents once, installed only when CPack asks for them.
    install(FILES ${TARN_DOCUMENT_FILES} DESTINATION . COMPONENT windows_zip EXCLUDE_FROM_ALL)

    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME tarn_device-${PROJECT_VERSION}-windows)
    set(CPACK_INSTALL_CMAKE_PROJECTS ${CMAKE_BINARY_DIR} tarn_device windows_zip /)
    foreach(component IN ITEMS runtime development documentation)
        list(APPEND CPACK_INSTALL_CMAKE_PROJECTS
            ${CMAKE_BINARY_DIR} tarn_device ${component} /${TARN_RELEASE_ARCH}
            ${TARN_RELEASE_OTHER_WIDTH_DIR} tarn_device ${component} /${TARN_RELEASE_OTHER_ARCH})
    endforeach()
else()
    set(CPACK_GENERATOR TGZ)
    set(CPACK_PACKAGE_FILE_NAME
        tarn_device-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
endif()

include(CPack)
