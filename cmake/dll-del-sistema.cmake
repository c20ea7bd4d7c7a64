# System DLLs that Windows does not serve from KnownDLLs. A program started from a download
# folder would load a file of such a name from its own folder first, so the installer never
# imports them statically: it links delay-load import libraries instead, and the delay-load hook
# (instalador/carga_segura.cpp) loads them from System32 only. Every other program of the tree
# (tests, tools, the product's doubles) links the ordinary import libraries.
#
# Product libraries link `tavelora_dll_externas` instead of naming these DLLs themselves; an
# executable that sets the property TAVELORA_CARGA_DIFERIDA gets the delay-load forms.
set(TAVELORA_DLL_DIFERIDAS bcrypt version userenv wtsapi32 propsys uxtheme comctl32 oleacc
    CACHE INTERNAL "System DLLs outside KnownDLLs, delay-loaded by the installer")

find_program(TAVELORA_NM NAMES ${TOOLCHAIN_PREFIX}-nm REQUIRED)
find_program(TAVELORA_DLLTOOL NAMES ${TOOLCHAIN_PREFIX}-dlltool REQUIRED)

add_library(tavelora_dll_externas INTERFACE)
set(diferida "$<BOOL:$<TARGET_PROPERTY:TAVELORA_CARGA_DIFERIDA>>")
foreach(dll IN LISTS TAVELORA_DLL_DIFERIDAS)
  find_library(TAVELORA_IMPORTACION_${dll} NAMES lib${dll}.a REQUIRED NO_CACHE)
  set(salida "${CMAKE_BINARY_DIR}/dll-diferidas/lib${dll}-diferida.a")
  add_custom_command(
    OUTPUT "${salida}"
    COMMAND bash "${CMAKE_SOURCE_DIR}/cmake/biblioteca-diferida.sh" "${TAVELORA_NM}"
            "${TAVELORA_DLLTOOL}" "${TAVELORA_IMPORTACION_${dll}}" "${dll}.dll" "${salida}"
    DEPENDS "${CMAKE_SOURCE_DIR}/cmake/biblioteca-diferida.sh" "${TAVELORA_IMPORTACION_${dll}}"
    COMMENT "Biblioteca de carga diferida de ${dll}.dll"
    VERBATIM)
  list(APPEND salidas "${salida}")
  target_link_libraries(tavelora_dll_externas INTERFACE "$<IF:${diferida},${salida},${dll}>")
endforeach()
add_custom_target(tavelora_dll_diferidas DEPENDS ${salidas})

# Marks an executable as one that loads the DLLs above only on first use, from System32.
function(tavelora_carga_diferida objetivo)
  set_target_properties(${objetivo} PROPERTIES TAVELORA_CARGA_DIFERIDA ON)
  add_dependencies(${objetivo} tavelora_dll_diferidas)
endfunction()
