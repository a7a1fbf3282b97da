# The project's warnings, on an interface target rather than set for the
# whole directory tree: code of others built here (GoogleTest's sources in
# a cross build) keeps its own flags, and each compiler gets the flags it
# understands. MORV_WERROR makes them errors.
add_library(morv_warnings INTERFACE)
if(MSVC)
  # cl, and clang-cl with cl's command line.
  target_compile_options(morv_warnings INTERFACE /W4 $<$<BOOL:${MORV_WERROR}>:/WX>)
elseif(CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang|AppleClang)$")
  target_compile_options(morv_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    $<$<BOOL:${MORV_WERROR}>:-Werror>)
else()
  message(WARNING "No warning flags known for ${CMAKE_CXX_COMPILER_ID}: building without them")
endif()

# Links morv_warnings into every target that compiles code, defined in `dir`
# or below it inside this source tree, so that a target added later cannot
# be left out. Run once, after the last add_subdirectory.
function(morv_use_warnings dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      target_link_libraries(${target} PRIVATE morv_warnings)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${subdir} NORMALIZE inside)
    if(inside)
      morv_use_warnings(${subdir})
    endif()
  endforeach()
endfunction()
