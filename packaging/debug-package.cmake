# Run by CPack once it has built the packages (CPACK_POST_BUILD_SCRIPTS): the debug symbols
# package goes through packaging/debug-package.
set(debug_packages)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.ddeb$")
    list(APPEND debug_packages ${package})
  elseif(package MATCHES "^(.*)/([^/_]+)_([^/]+)\\.deb$")
    # Where the generator puts the debug package of a program's package it lists alone.
    set(beside "${CMAKE_MATCH_1}/${CMAKE_MATCH_2}-dbgsym_${CMAKE_MATCH_3}.ddeb")
    if(EXISTS ${beside})
      list(APPEND debug_packages ${beside})
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES debug_packages)
foreach(package IN LISTS debug_packages)
  execute_process(
    COMMAND ${CPACK_TOLM_DEBUG_PACKAGE} ${package}
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "packaging/debug-package failed for ${package}")
  endif()
endforeach()
