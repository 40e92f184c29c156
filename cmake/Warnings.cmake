# Project code builds with these warnings as errors; third-party headers are
# included as system headers so that their warnings do not count.
function(fleetdesk_target target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
