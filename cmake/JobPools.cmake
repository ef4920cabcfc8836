# Limits how many compile jobs run at once by the machine's memory as well as
# its cores (Ninja job pools, sized here at configure time). A batch compile
# (cmake/UnityBatches.cmake, the test programs' batches) takes gigabytes at
# its peak; Ninja's default of two jobs more than the cores ran ten of them on
# eight cores, more than a 24 GB machine holds beside anything else, and the
# build crawled through the page cache for most of an hour.
#
# The memory is the smaller of the physical memory and the limit of the
# control group the configure runs in (a container, `systemd-run -p MemoryMax`).
# Heavy jobs (the batches) go to the pool brightlore_heavy_compile, every
# other compile to brightlore_compile; their depths are chosen so that the
# heavy pool full and Ninja's other jobs all compiling ordinary sources stay
# within the memory less a reserve for the system. Each can be set by hand,
# and so can the memory they are sized from:
#   -DBRIGHTLORE_HEAVY_COMPILE_JOBS=N -DBRIGHTLORE_COMPILE_JOBS=N
#   -DBRIGHTLORE_BUILD_MEMORY_MB=N
# The peak of one job of either kind is a cache entry of its own
# (BRIGHTLORE_HEAVY_COMPILE_MB, BRIGHTLORE_COMPILE_MB), measured with GCC 12
# on Debian 12 (README, "Memory a build takes").

# The smallest memory limit of the control group this process runs in and of
# its parents, in MiB; empty when there is none.
function(brightlore_cgroup_memory_limit out)
  set(limit "")
  if(EXISTS /proc/self/cgroup)
    file(STRINGS /proc/self/cgroup lines)
    foreach(line IN LISTS lines)
      set(candidates "")
      if(line MATCHES "^0::(.*)$")
        # Unified hierarchy: memory.max in the group and each parent.
        set(path "${CMAKE_MATCH_1}")
        while(TRUE)
          list(APPEND candidates /sys/fs/cgroup${path}/memory.max)
          if(path STREQUAL "/" OR path STREQUAL "")
            break()
          endif()
          get_filename_component(path "${path}" DIRECTORY)
        endwhile()
      elseif(line MATCHES "^[0-9]+:([^:]*,)?memory(,[^:]*)?:(.*)$")
        # The memory controller of the first version; inside a container its
        # root is the container's own group.
        set(path "${CMAKE_MATCH_3}")
        while(TRUE)
          list(APPEND candidates /sys/fs/cgroup/memory${path}/memory.limit_in_bytes)
          if(path STREQUAL "/" OR path STREQUAL "")
            break()
          endif()
          get_filename_component(path "${path}" DIRECTORY)
        endwhile()
        list(APPEND candidates /sys/fs/cgroup/memory/memory.limit_in_bytes)
      endif()
      foreach(file IN LISTS candidates)
        if(EXISTS ${file})
          file(READ ${file} value)
          string(STRIP "${value}" value)
          # "max", or the first version's "no limit" near 2^63, which CMake's
          # arithmetic cannot hold: keep 15 digits (a petabyte).
          if(value MATCHES "^[0-9]+$" AND NOT value MATCHES "^[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]")
            math(EXPR mb "${value} / 1048576")
            if(limit STREQUAL "" OR mb LESS limit)
              set(limit ${mb})
            endif()
          endif()
        endif()
      endforeach()
    endforeach()
  endif()
  set(${out} "${limit}" PARENT_SCOPE)
endfunction()

function(brightlore_setup_job_pools)
  if(NOT CMAKE_GENERATOR MATCHES "Ninja")
    return()
  endif()

  cmake_host_system_information(RESULT physical_mb QUERY TOTAL_PHYSICAL_MEMORY)
  brightlore_cgroup_memory_limit(cgroup_mb)
  set(memory_mb ${physical_mb})
  if(NOT cgroup_mb STREQUAL "" AND cgroup_mb LESS memory_mb)
    set(memory_mb ${cgroup_mb})
  endif()
  if(BRIGHTLORE_BUILD_MEMORY_MB)
    set(memory_mb ${BRIGHTLORE_BUILD_MEMORY_MB})
  endif()
  # The CPUs this process may run on (taskset, a container's share), as Ninja
  # counts them; its default parallelism is two more (three on two CPUs).
  execute_process(COMMAND nproc OUTPUT_VARIABLE cpus OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE nproc_failed)
  if(nproc_failed OR NOT cpus MATCHES "^[0-9]+$")
    cmake_host_system_information(RESULT cpus QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  if(cpus LESS_EQUAL 1)
    set(ninja_jobs 2)
  elseif(cpus EQUAL 2)
    set(ninja_jobs 3)
  else()
    math(EXPR ninja_jobs "${cpus} + 2")
  endif()

  if(BRIGHTLORE_SANITIZE)
    set(heavy_default 2800)
    set(light_default 900)
  else()
    set(heavy_default 2600)
    set(light_default 700)
  endif()
  set(BRIGHTLORE_HEAVY_COMPILE_MB ${heavy_default} CACHE STRING "Peak memory (MiB) of one batch compile")
  set(BRIGHTLORE_COMPILE_MB ${light_default} CACHE STRING "Peak memory (MiB) of one ordinary compile")
  set(heavy_mb ${BRIGHTLORE_HEAVY_COMPILE_MB})
  set(light_mb ${BRIGHTLORE_COMPILE_MB})
  # What the system, the desktop and the links beside the compiles keep.
  set(reserve_mb 2048)
  math(EXPR budget_mb "${memory_mb} - ${reserve_mb}")
  if(budget_mb LESS light_mb)
    set(budget_mb ${light_mb})
  endif()

  # Ordinary compiles: as many as the budget holds, at most Ninja's jobs.
  math(EXPR light_jobs "${budget_mb} / ${light_mb}")
  if(light_jobs GREATER ninja_jobs)
    set(light_jobs ${ninja_jobs})
  endif()
  if(light_jobs LESS 1)
    set(light_jobs 1)
  endif()
  # Heavy compiles: the most k for which k of them and Ninja's other jobs
  # compiling ordinary sources fit the budget.
  set(heavy_jobs 1)
  foreach(k RANGE 2 ${ninja_jobs})
    math(EXPR others "${ninja_jobs} - ${k}")
    if(others GREATER light_jobs)
      set(others ${light_jobs})
    endif()
    math(EXPR need "${k} * ${heavy_mb} + ${others} * ${light_mb}")
    if(need GREATER budget_mb)
      break()
    endif()
    set(heavy_jobs ${k})
  endforeach()

  if(BRIGHTLORE_HEAVY_COMPILE_JOBS)
    set(heavy_jobs ${BRIGHTLORE_HEAVY_COMPILE_JOBS})
  endif()
  if(BRIGHTLORE_COMPILE_JOBS)
    set(light_jobs ${BRIGHTLORE_COMPILE_JOBS})
  endif()
  message(STATUS "Compile jobs: ${heavy_jobs} batch, ${light_jobs} other at once "
                 "(${memory_mb} MiB of memory, ${cpus} CPUs; a batch ${heavy_mb} MiB, other ${light_mb} MiB)")
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS
    brightlore_heavy_compile=${heavy_jobs} brightlore_compile=${light_jobs})
  set(CMAKE_JOB_POOL_COMPILE brightlore_compile PARENT_SCOPE)
endfunction()

# Puts the compiles of TARGET into the heavy pool (its sources are batches).
function(brightlore_heavy_compile target)
  if(CMAKE_GENERATOR MATCHES "Ninja")
    set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE brightlore_heavy_compile)
  endif()
endfunction()
