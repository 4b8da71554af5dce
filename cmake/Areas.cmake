# dz_add_areas() adds every subdirectory of the current source directory
# that has a CMakeLists.txt. Each area keeps its own directory; picking them
# up by listing keeps areas from editing one shared file.
function(dz_add_areas)
  file(GLOB _areas LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _areas)
  foreach(_area IN LISTS _areas)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_area}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_area}/CMakeLists.txt
       AND NOT _area STREQUAL "support")
      add_subdirectory(${_area})
    endif()
  endforeach()
endfunction()
