# Sanitizers apply to every target of the build folder, so that the engine,
# the programs and the tests are all instrumented alike. ThreadSanitizer
# can't share a process with AddressSanitizer: one build folder has one.
if(KAVRIN_SANITIZE AND KAVRIN_TSAN)
  message(FATAL_ERROR "KAVRIN_SANITIZE and KAVRIN_TSAN exclude each other: use a build folder for each")
endif()
if(KAVRIN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The instrumented programs carry millions of relative relocations (the
  # sanitizers' data on every global and check): as position-independent
  # executables each start spends over a second applying them, and the
  # tests start the programs thousands of times.
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
endif()
if(KAVRIN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
