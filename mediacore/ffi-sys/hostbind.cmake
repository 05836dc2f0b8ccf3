# hostbind_generate(<family> <description> OUTDIR <dir> [IMPORTS <description>...])
# Runs the generator at build time; sets <family>_GLUE, <family>_EXPORTS and <family>_HEADERS.
set(HOSTBIND_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/hostbind_gen.py)
set(HOSTBIND_ABI ${CMAKE_CURRENT_LIST_DIR}/include/zandrel/ffi/abi.h)
set(HOSTBIND_VERSION_SCRIPT_TOOL ${CMAKE_CURRENT_LIST_DIR}/version_script.py)

function(hostbind_generate family description)
  cmake_parse_arguments(G "" "OUTDIR" "IMPORTS" ${ARGN})
  set(outputs
    ${G_OUTDIR}/${family}.h ${G_OUTDIR}/${family}_types.h ${G_OUTDIR}/${family}_glue.cpp
    ${G_OUTDIR}/${family}_harness.h ${G_OUTDIR}/${family}_exports.txt)
  set(import_args)
  foreach(imp IN LISTS G_IMPORTS)
    list(APPEND import_args --import ${imp})
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${Python3_EXECUTABLE} ${HOSTBIND_GENERATOR} ${description} --out ${G_OUTDIR} --abi ${HOSTBIND_ABI} ${import_args}
    DEPENDS ${HOSTBIND_GENERATOR} ${HOSTBIND_ABI} ${description} ${G_IMPORTS}
    COMMENT "Generating the ${family} exports"
    VERBATIM)
  set(${family}_GLUE ${G_OUTDIR}/${family}_glue.cpp PARENT_SCOPE)
  set(${family}_EXPORTS ${G_OUTDIR}/${family}_exports.txt PARENT_SCOPE)
  set(${family}_HEADERS ${G_OUTDIR}/${family}.h ${G_OUTDIR}/${family}_types.h ${G_OUTDIR}/${family}_harness.h PARENT_SCOPE)
endfunction()

# hostbind_version_script(<output> <exports files>...)
function(hostbind_version_script output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${Python3_EXECUTABLE} ${HOSTBIND_VERSION_SCRIPT_TOOL} ${output} ${ARGN}
    DEPENDS ${HOSTBIND_VERSION_SCRIPT_TOOL} ${ARGN}
    COMMENT "Writing the export list ${output}"
    VERBATIM)
endfunction()
