# kelshell_add_test(NAME <name> SOURCES <files...> [LIBS <targets...>]
#                   [ENV <VAR=value...>] [DISPLAY] [TIMEOUT <seconds>] [LABELS <labels...>])
#
# Builds a QtTest executable and registers it with CTest. Tests that need a
# real window or the web engine pass DISPLAY: they run under their own Xvfb
# server (cmake/run-under-xvfb.sh). Every other test runs on the offscreen platform.
function(kelshell_add_test)
  cmake_parse_arguments(T "DISPLAY" "NAME;TIMEOUT" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE Qt5::Test ${T_LIBS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_DISPLAY)
    add_test(NAME ${T_NAME}
             COMMAND "${CMAKE_SOURCE_DIR}/cmake/run-under-xvfb.sh" $<TARGET_FILE:${T_NAME}>)
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    list(APPEND T_ENV "QT_QPA_PLATFORM=offscreen")
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENV}")
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# Adds every listed subdirectory. A folder without its CMakeLists.txt fails
# the configure step (add_subdirectory refuses it), so its tests cannot
# silently drop out of the build.
function(kelshell_add_subdirectories)
  foreach(dir ${ARGN})
    add_subdirectory(${dir})
  endforeach()
endfunction()
