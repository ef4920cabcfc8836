# The code that start-up and signing in run is spread over the whole program:
# the kernel maps 64 KiB around every page touched, so nearly all of it ends
# up resident. In Release builds each function gets a section of its own and
# the linker puts the functions listed in cmake/startup-order.txt first, in
# the order they first ran (written by scripts/startup-order.py from a build
# with BRIGHTLORE_FUNCTION_TRACE). A name the code no longer has is skipped,
# so an older list only packs less.
option(BRIGHTLORE_FUNCTION_TRACE
  "Record the functions the program runs, for scripts/startup-order.py (a development build)" OFF)

function(brightlore_startup_order core program)
  if(BRIGHTLORE_FUNCTION_TRACE)
    target_compile_options(${core} PRIVATE -finstrument-functions)
    target_compile_options(${program} PRIVATE -finstrument-functions)
    target_sources(${program} PRIVATE ${PROJECT_SOURCE_DIR}/src/app/function_trace.cpp)
    set_source_files_properties(${PROJECT_SOURCE_DIR}/src/app/function_trace.cpp
      PROPERTIES COMPILE_OPTIONS -fno-instrument-functions)
    return()
  endif()
  set(order_file ${PROJECT_SOURCE_DIR}/cmake/startup-order.txt)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Release" OR NOT BRIGHTLORE_HAVE_LLD
     OR BRIGHTLORE_SANITIZE OR BRIGHTLORE_TSAN OR NOT EXISTS ${order_file})
    return()
  endif()
  target_compile_options(${core} PRIVATE -ffunction-sections)
  target_compile_options(${program} PRIVATE -ffunction-sections)
  # The list is applied where the core's code is finally laid out.
  if(BRIGHTLORE_SHARED_CORE)
    set(linked ${core})
  else()
    set(linked ${program})
  endif()
  target_link_options(${linked} PRIVATE
    "LINKER:--symbol-ordering-file=${order_file}" "LINKER:--no-warn-symbol-ordering")
  set_property(TARGET ${linked} APPEND PROPERTY LINK_DEPENDS ${order_file})
  set_property(GLOBAL PROPERTY BRIGHTLORE_STARTUP_ORDER_LINKED ${linked})
endfunction()
