# pelcor_add_test_library(<shared> <name> STATIC_DEFINE <macro> [REPLACE <dependency> <substitute>])
#
# The form of a shared library that test programs link. The kit's test hooks (plugging virtual
# units, the manual clock, faults) are C++ and stay inside the module that uses them:
#   - On Linux <name> is the shared library itself, whose hooks the test programs and the library
#     loaded by name share.
#   - On Windows the DLL exports its C interface only, and <name> is a static library built from the
#     same sources and settings, with <macro> defined for it and its users: the tests, the hooks and
#     the code they steer then live in one program. REPLACE swaps a dependency for its own test form
#     (PELCORIO's kit).
function(pelcor_add_test_library shared name)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "STATIC_DEFINE" "REPLACE")
  if(NOT WIN32)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${shared})
    return()
  endif()

  get_target_property(sources ${shared} SOURCES)
  add_library(${name} STATIC ${sources})
  target_compile_definitions(${name} PUBLIC ${arg_STATIC_DEFINE})
  foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
    get_target_property(values ${shared} ${property})
    if(values)
      set_property(TARGET ${name} APPEND PROPERTY ${property} ${values})
    endif()
  endforeach()
  get_target_property(interface_includes ${shared} INTERFACE_INCLUDE_DIRECTORIES)
  if(interface_includes)
    target_include_directories(${name} PUBLIC ${interface_includes})
  endif()
  # Usage requirements (PUBLIC and INTERFACE dependencies) pass on; the rest stays private.
  foreach(property INTERFACE_LINK_LIBRARIES LINK_LIBRARIES)
    get_target_property(dependencies ${shared} ${property})
    if(NOT dependencies)
      continue()
    endif()
    if(arg_REPLACE)
      list(GET arg_REPLACE 0 from)
      list(GET arg_REPLACE 1 to)
      list(TRANSFORM dependencies REPLACE "^${from}$" "${to}")
    endif()
    if(property STREQUAL "INTERFACE_LINK_LIBRARIES")
      target_link_libraries(${name} PUBLIC ${dependencies})
    else()
      target_link_libraries(${name} PRIVATE ${dependencies})
    endif()
  endforeach()
endfunction()
