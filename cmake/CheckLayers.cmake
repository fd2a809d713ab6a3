# cmake -DSOURCE_DIR=<root> -P CheckLayers.cmake
#
# Fails when an include of the program's own code runs back up its layers or
# hides its folder. The layers, bottom to top: kelpak/, core/, zipio/,
# bridge/, app/; the packers in tools/ stand beside app/, and tests/ and
# bench/ above all. A source may include a header of its own layer or one
# below, named from the source root ("core/Singleton.h"); a bare name only
# for a header in its own folder.
#
# Inside bridge/ the same holds for its floors, bottom to top: the protocol's
# words (bridge/protocol/); content serving, the services and the plugins
# (bridge/content/, bridge/services/, bridge/plugins/), which stand side by
# side and include none of each other; the top (JSInterface, DesktopBridge
# and the page methods in bridge/pagemethods/).
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
set(layers kelpak core zipio bridge app tools tests bench)
set(rank_kelpak 0)
set(rank_core 1)
set(rank_zipio 2)
set(rank_bridge 3)
set(rank_app 4)
set(rank_tools 4)
set(rank_tests 5)
set(rank_bench 5)

# The floor of a path below bridge/ (a source's folder or a header's path).
function(bridge_floor path out_floor out_room)
  if(path MATCHES "^bridge/protocol(/|$)")
    set(${out_floor} 0 PARENT_SCOPE)
    set(${out_room} protocol PARENT_SCOPE)
  elseif(path MATCHES "^bridge/(content|services|plugins)(/|$)")
    set(${out_floor} 1 PARENT_SCOPE)
    set(${out_room} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out_floor} 2 PARENT_SCOPE)
    set(${out_room} top PARENT_SCOPE)
  endif()
endfunction()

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
      elseif(layer STREQUAL "bridge" AND target STREQUAL "bridge")
        bridge_floor("${folder}" source_floor source_room)
        bridge_floor("${header}" header_floor header_room)
        if(header_floor GREATER source_floor)
          list(APPEND failures "${source}: \"${header}\" runs back up from bridge's ${source_room} to its ${header_room}")
        elseif(header_floor EQUAL 1 AND source_floor EQUAL 1 AND NOT header_room STREQUAL source_room)
          list(APPEND failures "${source}: \"${header}\" reaches sideways from bridge/${source_room}/ to bridge/${header_room}/")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Includes across the layers:\n  ${text}")
endif()
message(STATUS "Layers: every include stays in its layer or floor or below")
