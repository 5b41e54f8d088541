# What a shipped Linux program asks of the machine: glibc alone, as the DLLs ask only system DLLs
# of Windows (cmake/mingw-common.cmake). zlib is linked statically everywhere (the root
# CMakeLists.txt), so every build packs the same bytes; Debian's libz.a is built as PIC, so it
# also goes into the shared library.
#
# tarn_static_runtime(TARGET): links libstdc++ and libgcc into TARGET, so it needs no GLIBCXX_,
# CXXABI_ or GCC_ version of the machine's and carries no libstdc++ symbol of its own outward
# (the version script keeps the shared library's exports to the nine names). A sanitizer build
# keeps the shared runtimes, whose functions its own runtime library interposes on.
# --gc-sections leaves out the parts of libstdc++ nothing calls; its std::random_device, pulled in
# with the string code beside it, would otherwise need glibc 2.36's arc4random.
function(tarn_static_runtime target)
    if(NOT WIN32 AND NOT TARN_SANITIZE)
        target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections)
    endif()
endfunction()
