# cmake -DSOURCE_DIR=<root> -P CheckLayers.cmake
#
# Fails when an include of the program's own code runs back up its layers or
# hides its folder. The layers, bottom to top: kelpak/, core/, bridge/, app/;
# the packers in tools/ stand beside app/, and tests/ and bench/ above all. A source may include a header of
# its own layer or one below, named from the source root ("core/Singleton.h");
# a bare name only for a header in its own folder.
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
set(layers kelpak core bridge app tools tests bench)
set(rank_kelpak 0)
set(rank_core 1)
set(rank_bridge 2)
set(rank_app 3)
set(rank_tools 3)
set(rank_tests 4)
set(rank_bench 4)

set(failures "")
foreach(layer IN LISTS layers)
  file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}"
       "${SOURCE_DIR}/${layer}/*.cpp" "${SOURCE_DIR}/${layer}/*.h")
  foreach(source IN LISTS sources)
    get_filename_component(folder "${source}" DIRECTORY)
    file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
      if(header MATCHES "\\.moc$" OR header MATCHES "^kelpak/kelpak_export\\.h$")
        continue()
      endif()
      if(NOT header MATCHES "/")
        if(NOT EXISTS "${SOURCE_DIR}/${folder}/${header}")
          list(APPEND failures "${source}: \"${header}\" is not in ${folder}/: name its folder")
        endif()
        continue()
      endif()
      string(REGEX REPLACE "/.*" "" target "${header}")
      if(NOT DEFINED rank_${target})
        list(APPEND failures "${source}: \"${header}\" is not a header of the program's layers")
      elseif(rank_${target} GREATER rank_${layer})
        list(APPEND failures "${source}: \"${header}\" runs back up from ${layer}/ to ${target}/")
      elseif(NOT EXISTS "${SOURCE_DIR}/${header}")
        list(APPEND failures "${source}: \"${header}\" does not exist")
      endif()
    endforeach()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Includes across the layers:\n  ${text}")
endif()
message(STATUS "Layers: every include stays in its layer or below")
