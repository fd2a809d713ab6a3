# kelshell_pack_package(OUTPUT <archive> PACKAGE <folder> KIND zip|encrypted-zip|kelpak
#                       [COMMENT <text>] [DEPENDS <files...>])
#
# Packs a learning package at build time. <folder> is the package folder, the
# one holding wrapper/wrapper/index.html; both packers take it and give an
# archive whose members are found as wrapper/wrapper/index.html.
function(kelshell_pack_package)
  cmake_parse_arguments(P "" "OUTPUT;PACKAGE;KIND;COMMENT" "DEPENDS" ${ARGN})
  if(P_KIND STREQUAL "kelpak")
    set(command kelpak-pack "${P_PACKAGE}")
    set(packer kelpak-pack)
  elseif(P_KIND STREQUAL "encrypted-zip")
    set(command package-builder --encrypt "${P_PACKAGE}")
    set(packer package-builder)
  elseif(P_KIND STREQUAL "zip")
    set(command package-builder "${P_PACKAGE}")
    set(packer package-builder)
  else()
    message(FATAL_ERROR "kelshell_pack_package: unknown KIND '${P_KIND}'")
  endif()
  if(NOT P_COMMENT)
    set(P_COMMENT "Packing ${P_PACKAGE} into ${P_OUTPUT}")
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${P_PACKAGE}/*")
  add_custom_command(
    OUTPUT "${P_OUTPUT}"
    COMMAND ${command} "${P_OUTPUT}"
    DEPENDS ${files} ${packer} ${P_DEPENDS}
    COMMENT "${P_COMMENT}")
endfunction()
