# The project's own targets are built with these warnings; KAVRIN_WERROR
# (scripts/test.sh turns it on) makes each of them an error, so that CI
# fails on a new one. Headers of the system and of imported libraries are
# included as system headers and stay quiet.
option(KAVRIN_WERROR "Make a compiler warning in the project's own code an error" OFF)

function(kavrin_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  # GCC 12 takes "text" + std::to_string(n) and std::string::replace, once
  # inlined in an optimised build, for overlapping copies (its bugs 105329
  # and 105651): every such line would warn.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(KAVRIN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
