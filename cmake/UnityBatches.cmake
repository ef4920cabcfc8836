# Options for the compile of one batch. GCC takes an included source for a
# header and warns about each coroutine frame there that holds a file-local
# type. Its collector runs every few hundred megabytes; a batch holds several
# gigabytes, and collecting only past 2 GB saves a sixth of its compile time
# (about 4.5 GB at the peak instead of 2.9 GB).
set(BRIGHTLORE_BATCH_COMPILE_OPTIONS "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(BRIGHTLORE_BATCH_COMPILE_OPTIONS -Wno-subobject-linkage --param=ggc-min-expand=400
      --param=ggc-min-heapsize=2097152)
endif()

# Compiles a target's C++ sources in batches of SIZE: each batch is a generated
# file that includes its sources by their path below BASE (found through the
# include path), so its text is the same in every clone and folder and hits
# the compiler cache there; CMake's own unity build writes absolute paths into
# its batches. Sources with definitions of their own, generated sources and
# sources that include their own moc output are compiled alone.
function(brightlore_unity_batches target base size)
  get_target_property(sources ${target} SOURCES)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/unity_batches)
  set(batch "")
  set(count 0)
  set(index 0)
  # A last empty entry ends the final, shorter batch.
  foreach(src IN LISTS sources ITEMS "")
    if(src STREQUAL "" AND count GREATER 0)
      set(count ${size})
    endif()
    if(src MATCHES "\\.cpp$" AND NOT src MATCHES "\\$<")
      get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      file(RELATIVE_PATH rel ${base} ${abs})
      get_source_file_property(own_definitions ${abs} COMPILE_DEFINITIONS)
      set(own_moc "")
      if(NOT rel MATCHES "^\\.\\./" AND NOT own_definitions AND EXISTS ${abs})
        file(STRINGS ${abs} own_moc REGEX "Q_OBJECT|#include \"[^\"]*\\.moc\"")
        if(NOT own_moc)
          string(APPEND batch "#include \"${rel}\"\n")
          set_source_files_properties(${abs} PROPERTIES HEADER_FILE_ONLY ON)
          math(EXPR count "${count} + 1")
        endif()
      endif()
    endif()
    if(count EQUAL size)
      file(CONFIGURE OUTPUT ${out_dir}/${target}_${index}.cpp CONTENT "${batch}" @ONLY)
      target_sources(${target} PRIVATE ${out_dir}/${target}_${index}.cpp)
      set_source_files_properties(${out_dir}/${target}_${index}.cpp PROPERTIES COMPILE_OPTIONS "${BRIGHTLORE_BATCH_COMPILE_OPTIONS}")
      math(EXPR index "${index} + 1")
      set(batch "")
      set(count 0)
    endif()
  endforeach()
endfunction()
