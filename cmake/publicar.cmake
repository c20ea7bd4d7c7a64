# What the build publishes (the installer and the product's three programs) ships stripped: the
# debug information goes to a file beside each program (<program>.exe.debug, named by the
# program's debug link, where debuggers look for it), so that a crash can still be read. Then
# herramientas/firmar.sh signs the program when the build is given a certificate, and leaves it
# as it is otherwise.
#
# Which signature a build asks for is kept in one file, rewritten only when it changes: the
# published programs relink (and so are stripped and signed again) whenever it does.
set(TAVELORA_ESTADO_FIRMA "${CMAKE_BINARY_DIR}/firma/estado")
add_custom_target(tavelora_estado_firma
  COMMAND bash "${CMAKE_SOURCE_DIR}/herramientas/firmar.sh" estado "${TAVELORA_ESTADO_FIRMA}"
  BYPRODUCTS "${TAVELORA_ESTADO_FIRMA}"
  VERBATIM)

function(tavelora_publicado objetivo)
  add_dependencies(${objetivo} tavelora_estado_firma)
  set_property(TARGET ${objetivo} APPEND PROPERTY LINK_DEPENDS "${TAVELORA_ESTADO_FIRMA}")
  set(programa "$<TARGET_FILE:${objetivo}>")
  # objcopy writes the time of its run into a PE header unless told a fixed one; the linker
  # writes none either.
  set(sin_hora ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0)
  add_custom_command(TARGET ${objetivo} POST_BUILD
    COMMAND ${sin_hora} ${CMAKE_OBJCOPY} --only-keep-debug "${programa}" "${programa}.debug"
    COMMAND ${sin_hora} ${CMAKE_OBJCOPY} --strip-all "--add-gnu-debuglink=${programa}.debug"
            "${programa}"
    COMMAND bash "${CMAKE_SOURCE_DIR}/herramientas/firmar.sh" archivo "${programa}"
    VERBATIM)
endfunction()
