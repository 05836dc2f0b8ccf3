# The app's layers: static libraries, each of which sees only its own and lower layers, both in
# what it includes and in what it links.
include_guard(GLOBAL)

# A folder of the build tree that holds links to the named folders of app/ only: as an include
# root it lets "<folder>/…" be found for those folders and no other.
function(velmora_app_include_root out name)
  set(root ${CMAKE_BINARY_DIR}/app_include/${name})
  file(MAKE_DIRECTORY ${root})
  foreach(folder ${ARGN})
    if(NOT IS_SYMLINK ${root}/${folder})
      file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
    endif()
  endforeach()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# Each layer includes its own and the lower layers' headers only; a higher layer's header is not
# found at all. Every layer is also linked alone into a shared library that may leave nothing
# undefined, so that a call to a higher layer through a declaration of its own fails the build.
function(velmora_app_layer layer)
  cmake_parse_arguments(L "" "" "LINKS;EXTRA" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/${layer}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${layer}/*.h)
  add_library(velmora_${layer} STATIC ${sources} ${L_EXTRA})
  velmora_warnings(velmora_${layer})
  list(FIND VELMORA_APP_LAYERS ${layer} index)
  list(SUBLIST VELMORA_APP_LAYERS 0 ${index} visible)
  velmora_app_include_root(root ${layer} ${visible} ${layer})
  target_include_directories(velmora_${layer} PUBLIC ${root})
  target_link_libraries(velmora_${layer} PUBLIC ${L_LINKS})
  if(VELMORA_LAYER_LINK_CHECK)
    velmora_link_alone(velmora_${layer})
  endif()
endfunction()

# A static library links what it calls only when a program links it, and a program that links
# every layer hides a call from a low layer into a higher one through a declaration of its own:
# `lib` is linked whole into the shared library `lib`_alone, over what `lib` itself links and
# nothing else, and may leave nothing undefined.
function(velmora_link_alone lib)
  set(name ${lib}_alone)
  set(folder ${CMAKE_BINARY_DIR}/link_alone)
  set(source ${folder}/${name}.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// ${lib} linked alone: every object of it, nothing of its users.\n")
  endif()
  add_library(${name} SHARED ${source})
  target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  target_link_options(${name} PRIVATE -Wl,--no-undefined)
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${folder} VELMORA_LINK_ONLY ON
    AUTOMOC OFF AUTORCC OFF AUTOUIC OFF)
endfunction()
