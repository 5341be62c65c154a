# Run by cpack after it has made its packages (CPACK_POST_BUILD_SCRIPTS).
#
# A .deb is an ar archive. CPack gives its three members the modes of the
# files it made for them, and so the umask of whoever packs; dpkg-deb gives
# them 100644 whatever the umask, and so does this, so that the package's
# bytes do not depend on the umask.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${package}" package_size)
  set(offset 8) # past "!<arch>\n"
  while(offset LESS package_size)
    # A member's header: name, time, owner, group, mode and size, 60 bytes.
    file(READ "${package}" header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    if(NOT member_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: no ar member header at byte ${offset}")
    endif()
    math(EXPR mode_offset "${offset} + 40")
    execute_process(
      COMMAND sh -c "printf '100644  ' | dd of=\"$0\" bs=1 seek=\"$1\" conv=notrunc status=none"
              "${package}" ${mode_offset}
      COMMAND_ERROR_IS_FATAL ANY)
    # Members start on even bytes.
    math(EXPR offset "${offset} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
endforeach()
