# Warnings as errors on every target we compile, on all three builds.
function(tarn_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
        -Wformat=2 -Wundef -Werror)
endfunction()
