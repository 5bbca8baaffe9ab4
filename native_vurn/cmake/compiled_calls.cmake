# What the check of compiled calls reads, taken from the build itself: every library a folder of
# the build defines, whether made by vurn_library() or add_library(), except the one library that
# may reach the file system (marked VURN_REACHES_FILE_SYSTEM) and the tests' own code (marked
# VURN_TEST_CODE). A new library is checked as soon as it exists, without anyone listing it.

# A project library: its sources, the shared settings, the warnings.
function(vurn_library name)
  add_library(${name} STATIC ${ARGN})
  target_link_libraries(${name} PUBLIC vurn_options PRIVATE vurn_warnings)
endfunction()

# Every target defined in `folder` and the folders below it, into `out`.
function(vurn_targets_below folder out)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    vurn_targets_below(${child} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The libraries to check, in the order the build defined them, into `out`.
function(vurn_checked_libraries out)
  vurn_targets_below(${CMAKE_SOURCE_DIR} targets)
  set(checked)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC|SHARED|MODULE|OBJECT)_LIBRARY$")
      continue()
    endif()
    get_target_property(platform ${target} VURN_REACHES_FILE_SYSTEM)
    get_target_property(test_code ${target} VURN_TEST_CODE)
    if(NOT platform AND NOT test_code)
      list(APPEND checked ${target})
    endif()
  endforeach()
  set(${out} ${checked} PARENT_SCOPE)
endfunction()

# Writes `file`: the tools ("nm <path>", "objdump <path>"), one "checked <library> <file>" line per
# library file or object file to check, one "source <library> <path>" line per source file of a
# checked library, and the `fixtures` given as "<kind> <target>" pairs ("<kind> fixture <file>").
# Sets `out` to the libraries checked, which the test waits for.
function(vurn_write_compiled_calls_inputs file out)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "FIXTURES")
  vurn_checked_libraries(libraries)
  set(text "nm\t${CMAKE_NM}\nobjdump\t${CMAKE_OBJDUMP}\n")
  foreach(library IN LISTS libraries)
    get_target_property(type ${library} TYPE)
    if(type STREQUAL "OBJECT_LIBRARY")
      string(APPEND text "checked\t${library}\t$<JOIN:$<TARGET_OBJECTS:${library}>,\nchecked\t${library}\t>\n")
    else()
      string(APPEND text "checked\t${library}\t$<TARGET_FILE:${library}>\n")
    endif()
    get_target_property(sources ${library} SOURCES)
    get_target_property(folder ${library} SOURCE_DIR)
    foreach(source IN LISTS sources)
      if(source MATCHES "^\\$<")
        continue()
      endif()
      get_filename_component(source ${source} ABSOLUTE BASE_DIR ${folder})
      string(APPEND text "source\t${library}\t${source}\n")
    endforeach()
  endforeach()
  set(fixtures ${arg_FIXTURES})
  while(fixtures)
    list(POP_FRONT fixtures kind target)
    string(APPEND text "${kind}\tfixture\t$<TARGET_FILE:${target}>\n")
  endwhile()
  file(GENERATE OUTPUT ${file} CONTENT "${text}")
  set(${out} ${libraries} PARENT_SCOPE)
endfunction()
