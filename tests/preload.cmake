# A library the tests preload into the real programs, built from `source`.
# It runs inside the program under test, ahead of the sanitizers' runtime,
# so it is built plain whatever the rest of the build uses.
function(morv_preload_library name source)
  add_library(${name} SHARED ${source})
  foreach(prop COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(opts ${name} ${prop})
    if(opts)
      list(FILTER opts EXCLUDE REGEX "sanitize")
      set_target_properties(${name} PROPERTIES ${prop} "${opts}")
    endif()
  endforeach()
  target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti)
  target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
endfunction()
