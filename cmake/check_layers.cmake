# Fails when a file of a host layer includes a header of a higher layer.
# Run as: cmake -DHOST_DIR=<source>/host -DSTAMP=<file> -P check_layers.cmake
# The layers, lowest first; a layer may include its own headers and those of
# the layers before it, never those after it.
set(LAYERS core io onvif audit store bus zones alarms registry runtime picture cameras cot mqtt control http program)

set(failures "")
list(LENGTH LAYERS n_layers)
foreach(layer IN LISTS LAYERS)
  list(FIND LAYERS ${layer} rank)
  file(GLOB_RECURSE files ${HOST_DIR}/${layer}/*.cc ${HOST_DIR}/${layer}/*.h)
  foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([a-z_]+)/.*" "\\1" target "${line}")
      list(FIND LAYERS ${target} target_rank)
      if(target_rank GREATER rank)
        file(RELATIVE_PATH shown ${HOST_DIR} ${file})
        string(APPEND failures "  host/${shown}: ${layer}/ may not include ${target}/ (${line})\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "Layering: a lower layer includes a higher one:\n${failures}"
    "Layers, lowest first: ${LAYERS}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
