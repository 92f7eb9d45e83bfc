# Checks the direction of every quoted include below ROOT (cmake -DROOT=<dir> -P
# check_layers.cmake).
#
# Layers, bottom to top; a file may include its own folder and the folders below its own:
#   platform/base, platform/value, platform/log, platform/vm, platform/ipc, platform/names,
#   platform/sandbox, stream, worker-transport, sandbox, then client and worker/parsing (what
#   runs in or for a parser), then the worker daemon (worker/) and tools.
# worker/parsing never includes the daemon, and only the daemon (and bench/, fuzz/, tests/)
# includes it; the worker never includes client/. bench/, fuzz/ and tests/ sit above
# everything. A header named *_internal.h is private to its folder: no other folder includes it.
#
# Fails with one line per offending include; prints how many files it read otherwise.

if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source dir> -P check_layers.cmake")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

set(layers platform/base platform/value platform/log platform/vm platform/ipc platform/names
           platform/sandbox stream worker-transport sandbox client worker/parsing worker tools bench
           fuzz tests)
# Rank of each layer; folders of one rank do not include each other, except where said below.
set(rank_platform/base 0)
set(rank_platform/value 1)
set(rank_platform/log 2)
set(rank_platform/vm 3)
set(rank_platform/ipc 4)
set(rank_platform/names 5)
set(rank_platform/sandbox 6)
set(rank_stream 7)
set(rank_worker-transport 8)
set(rank_sandbox 9)
set(rank_client 10)
set(rank_worker/parsing 10)
set(rank_worker 11)
set(rank_tools 11)
set(rank_bench 12)
set(rank_fuzz 12)
set(rank_tests 12)

# The layer a path lies in (the longest folder that holds it, so platform/sandbox is not taken
# for sandbox, nor worker/parsing for worker);
# empty when it lies in none.
function(layer_of path out)
  set(found "")
  foreach(layer IN LISTS layers)
    string(LENGTH "${layer}/" n)
    string(SUBSTRING "${path}" 0 ${n} head)
    if(head STREQUAL "${layer}/")
      string(LENGTH "${found}" m)
      string(LENGTH "${layer}" k)
      if(k GREATER m)
        set(found "${layer}")
      endif()
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

set(problems "")
set(files_read 0)
foreach(layer IN LISTS layers)
  file(GLOB_RECURSE sources RELATIVE "${ROOT}" "${ROOT}/${layer}/*.h" "${ROOT}/${layer}/*.hpp"
       "${ROOT}/${layer}/*.c" "${ROOT}/${layer}/*.cpp" "${ROOT}/${layer}/*.cc")
  foreach(source IN LISTS sources)
    layer_of("${source}" from)
    if(NOT from STREQUAL layer)
      continue()  # counted with its deeper layer (platform/sandbox, not sandbox)
    endif()
    # The check's own examples of what it refuses.
    if(source MATCHES "^tests/layering/")
      continue()
    endif()
    math(EXPR files_read "${files_read} + 1")
    get_filename_component(from_folder "${source}" DIRECTORY)
    file(STRINGS "${ROOT}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" included "${line}")
      layer_of("${included}" to)
      if(to STREQUAL "")
        continue()  # not one of ours (a library's header, or a path relative to the file)
      endif()
      get_filename_component(to_folder "${included}" DIRECTORY)
      get_filename_component(to_name "${included}" NAME)
      if(to_name MATCHES "_internal\\.h$" AND NOT to_folder STREQUAL from_folder)
        list(APPEND problems "${source}: includes ${included}, which is private to ${to_folder}/")
      endif()
      if(to STREQUAL from)
        continue()
      endif()
      if(from STREQUAL "worker/parsing" AND to STREQUAL "worker")
        list(APPEND problems
             "${source}: includes ${included}: worker/parsing never includes the worker daemon")
      elseif(from STREQUAL "tools" AND to STREQUAL "worker/parsing")
        # worker/parsing ranks below the daemon, not below the tool beside it.
        list(APPEND problems "${source}: includes ${included}: worker/parsing/ is not below tools/")
      elseif((from STREQUAL "worker" OR from STREQUAL "worker/parsing") AND to STREQUAL "client")
        list(APPEND problems "${source}: includes ${included}: the worker never includes client/")
      elseif(NOT rank_${to} LESS rank_${from})
        list(APPEND problems "${source}: includes ${included}: ${to}/ is not below ${from}/")
      endif()
    endforeach()
  endforeach()
endforeach()

if(problems)
  foreach(problem IN LISTS problems)
    message(NOTICE "${problem}")
  endforeach()
  list(LENGTH problems count)
  message(FATAL_ERROR "${count} include(s) against the layers")
endif()
if(files_read EQUAL 0)
  message(FATAL_ERROR "no source files below ${ROOT}")
endif()
message(STATUS "layers: ${files_read} files, every include points down")
