# Run by CPack on the staged files, before it makes the Debian packages: manual pages are
# compressed with gzip -9n, as Debian ships them (man reads either form).
file(GLOB_RECURSE vemo_staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(page IN LISTS vemo_staged)
  if(page MATCHES "/share/man/man[1-9][^/]*/[^/]+$" AND NOT page MATCHES "\\.gz$"
     AND NOT IS_SYMLINK "${page}")
    execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gzip ${page} failed")
    endif()
  endif()
endforeach()
