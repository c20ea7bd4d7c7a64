# What the build publishes (the installer and the product's three programs) ships stripped: the
# debug information goes to a file beside each program (<program>.exe.debug, named by the
# program's debug link, where debuggers look for it), so that a crash can still be read.
function(tavelora_publicado objetivo)
  set(programa "$<TARGET_FILE:${objetivo}>")
  # objcopy writes the time of its run into a PE header unless told a fixed one; the linker
  # writes none either.
  set(sin_hora ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0)
  add_custom_command(TARGET ${objetivo} POST_BUILD
    COMMAND ${sin_hora} ${CMAKE_OBJCOPY} --only-keep-debug "${programa}" "${programa}.debug"
    COMMAND ${sin_hora} ${CMAKE_OBJCOPY} --strip-all "--add-gnu-debuglink=${programa}.debug"
            "${programa}"
    VERBATIM)
endfunction()
