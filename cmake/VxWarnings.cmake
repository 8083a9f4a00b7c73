# Warnings are errors everywhere; -Wconversion is opt-in per target where it
# does not drown the code in casts.
function(vx_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Werror)
endfunction()

function(vx_strict_warnings target)
  vx_warnings(${target})
  target_compile_options(${target} PRIVATE -Wconversion -Wsign-conversion)
endfunction()
