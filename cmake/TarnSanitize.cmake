# One setting for the sanitizer builds: TARN_SANITIZE is what -fsanitize= gets, on every target
# we compile and link (the presets linux-asan, linux-tsan and fuzz set it). The fuzz targets'
# coverage instrumentation rides on the same switch, so it reaches into the library's code too.
set(TARN_SANITIZE "" CACHE STRING
    "Sanitizers for every target, as -fsanitize= takes them (address,undefined or thread); empty for none")

if(TARN_SANITIZE)
    add_compile_options(-fsanitize=${TARN_SANITIZE} -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${TARN_SANITIZE})
endif()
if(TARN_BUILD_FUZZERS)
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()
