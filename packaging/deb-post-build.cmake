# Run by cpack on the packages it has just written.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/deb-modes ${deb} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
