# What a shipped Linux program asks of the machine: glibc alone, as the DLLs ask only system DLLs
# of Windows (cmake/mingw-common.cmake). zlib is linked statically everywhere (the root
# CMakeLists.txt), so every build packs the same bytes; Debian's libz.a is built as PIC, so it
# goes into the shared library too.
#
# tarn_static_runtime(TARGET): links libstdc++ and libgcc into TARGET, so it needs no GLIBCXX_,
# CXXABI_ or GCC_ version of the machine (the shared library's version script keeps their symbols
# out of its exports). --gc-sections leaves out the parts of libstdc++ nothing calls: its
# std::random_device, pulled in with the string code beside it, would need glibc 2.36's
# arc4random. A sanitizer build, never shipped and needing the sanitizer's own shared runtime
# anyway, keeps the runtimes shared.
function(tarn_static_runtime target)
    if(NOT WIN32 AND NOT TARN_SANITIZE)
        target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections)
    endif()
endfunction()
