# Run by CPack after the install rules filled the staging tree, to give it
# what Debian expects of a binary package: programs stripped as dh_strip
# strips them, the manual page compressed, and the copyright file and the
# changelog under /usr/share/doc/<package>. gzip -n keeps the package
# reproducible (no name or time stamp in the archive).
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}")
  endif()
endfunction()

file(GLOB programs "${root}/bin/*")
foreach(program IN LISTS programs)
  run(strip --remove-section=.comment --remove-section=.note --strip-unneeded "${program}")
endforeach()

file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${CPACK_VORL_PACKAGE_DIR}/copyright" "${doc}/copyright")
file(COPY_FILE "${CPACK_VORL_PACKAGE_DIR}/changelog" "${doc}/changelog")
file(GLOB pages "${root}/share/man/man*/*.[0-9]")
foreach(file IN LISTS pages ITEMS "${doc}/changelog")
  run(gzip -9nf "${file}")
endforeach()
