# Holds a tree of layered sources to its order: a file in the folder of a
# layer may include only files of its own layer and of the layers before it
# in LAYERS, and no file of the top (the tree's own folder, where the modes
# that join the layers live). Includes of files outside the tree's folders
# (the program's, the system's) are not the tree's business.
#
#   cmake -DROOT=DIR -DLAYERS=console,input,... -DSTAMP=FILE -P CheckLayers.cmake
#
# Fails, naming each include against the order, or touches STAMP.
cmake_minimum_required(VERSION 3.25)

if(NOT ROOT OR NOT LAYERS)
  message(FATAL_ERROR "CheckLayers.cmake: ROOT and LAYERS are required")
endif()
string(REPLACE "," ";" LAYERS "${LAYERS}")

file(GLOB top_files RELATIVE "${ROOT}" "${ROOT}/*.h" "${ROOT}/*.cpp")
set(violations)
set(rank 0)
foreach(layer IN LISTS LAYERS)
  math(EXPR allowed_end "${rank} + 1")
  list(SUBLIST LAYERS 0 ${allowed_end} allowed)
  file(GLOB sources "${ROOT}/${layer}/*.h" "${ROOT}/${layer}/*.cpp")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
      file(RELATIVE_PATH where "${ROOT}" "${source}")
      if(included IN_LIST top_files)
        list(APPEND violations "${where} includes ${included}, a file of the modes above every layer")
      elseif(included MATCHES "^([^/]+)/")
        set(folder "${CMAKE_MATCH_1}")
        if(folder IN_LIST LAYERS AND NOT folder IN_LIST allowed)
          string(REPLACE ";" ", " allowed_text "${allowed}")
          list(APPEND violations "${where} includes ${included}: ${layer} may include only ${allowed_text}")
        endif()
      endif()
    endforeach()
  endforeach()
  math(EXPR rank "${rank} + 1")
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  list(JOIN LAYERS " < " order)
  message(FATAL_ERROR "includes against the layer order (${order}):\n  ${text}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
