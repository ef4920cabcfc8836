# The include check: every source of the core, the tests and the benchmarks,
# and every header of src/ and tests/, compiled on its own with -fsyntax-only (no code is made).
# The test build compiles sources in batches and with precompiled headers,
# where a missing include is hidden by what an earlier source of the batch
# included; a build of the default configuration (one source at a time) then
# fails. This target sees such a fault without building that configuration:
# no batches, no precompiled headers, each header alone and twice (its guard).
#
#   cmake --build BUILD --target include_check_sources   # core, tests, benchmarks
#   cmake --build BUILD --target include_check_headers   # every header
#   cmake --build BUILD --target include_check           # both
#
# Not part of the default build; scripts/test.sh runs both parts as a phase
# of its own.
function(brightlore_include_check)
  cmake_parse_arguments(ARG "" "SKIP_HEADERS" "SOURCES;LIBRARIES" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/include_check)
  file(MAKE_DIRECTORY ${dir})

  # A test includes its own moc output ("tst_NAME.moc"). What moc writes only
  # matters to the link; an empty file of that name lets the source compile.
  set(sources "")
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(name ${src} NAME_WE)
    file(CONFIGURE OUTPUT ${dir}/moc/${name}.moc CONTENT "")
    list(APPEND sources ${src})
  endforeach()

  # One source per header, named after its path, including it twice.
  set(header_sources "")
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/src/*.h ${PROJECT_SOURCE_DIR}/tests/*.h)
  if(ARG_SKIP_HEADERS)
    list(FILTER headers EXCLUDE REGEX "${ARG_SKIP_HEADERS}")
  endif()
  # A private part: NAME_impl.h, when NAME.h beside it includes it (at its
  # end, for template definitions), is checked through NAME.h and not alone.
  # Any other _impl.h is checked alone like every header.
  foreach(header IN LISTS headers)
    if(header MATCHES "^(.*)_impl\\.h$")
      set(public "${CMAKE_MATCH_1}.h")
      get_filename_component(impl_name ${header} NAME)
      if(EXISTS ${public})
        file(STRINGS ${public} includes_impl REGEX "^#include [\"<](.*/)?${impl_name}[\">]")
        if(includes_impl)
          list(REMOVE_ITEM headers ${header})
        endif()
      endif()
    endif()
  endforeach()
  foreach(header IN LISTS headers)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${header})
    string(MAKE_C_IDENTIFIER ${rel} flat)
    set(tu ${dir}/headers/${flat}.cpp)
    # By its full path: a header of tests/ may share its path below the root
    # with one of src/.
    file(CONFIGURE OUTPUT ${tu} CONTENT "#include \"${header}\"\n#include \"${header}\"\n")
    list(APPEND header_sources ${tu})
  endforeach()

  # The sources (tests, benchmarks) and the headers as two parts, each of
  # which can be built alone; include_check is both.
  add_library(include_check_sources OBJECT EXCLUDE_FROM_ALL ${sources})
  add_library(include_check_headers OBJECT EXCLUDE_FROM_ALL ${header_sources})
  foreach(part include_check_sources include_check_headers)
    target_compile_options(${part} PRIVATE -fsyntax-only)
    target_include_directories(${part} PRIVATE
      ${dir}/moc ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests
      $<TARGET_PROPERTY:brightlore_core,INCLUDE_DIRECTORIES>)
    target_compile_definitions(${part} PRIVATE $<TARGET_PROPERTY:brightlore_core,COMPILE_DEFINITIONS>)
    target_link_libraries(${part} PRIVATE ${ARG_LIBRARIES})
    # Nothing is written for the compiler cache to keep: an empty file stands
    # for each checked source, so a second run checks only what changed.
    # Precompiled headers would hide the very includes this looks for.
    set_target_properties(${part} PROPERTIES
      AUTOMOC OFF AUTOUIC OFF AUTORCC OFF
      DISABLE_PRECOMPILE_HEADERS ON
      CXX_COMPILER_LAUNCHER "sh;${PROJECT_SOURCE_DIR}/scripts/syntax-check-launcher.sh")
  endforeach()
  add_custom_target(include_check DEPENDS include_check_sources include_check_headers)
endfunction()
