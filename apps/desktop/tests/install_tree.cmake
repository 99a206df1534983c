# Installs the build into a fresh prefix and checks the bundle layout.
#   cmake -DBUILD=<build dir> -DPREFIX=<empty folder> -P install_tree.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
set(contents ${PREFIX}/Ovek.app/Contents)
foreach(f MacOS/tarnveil-desktop Info.plist Resources/icons/32x32.png Resources/icons/128x128.png
    Resources/icons/128x128@2x.png Resources/icons/icon.icns Resources/icons/icon.ico)
  if(NOT EXISTS ${contents}/${f})
    message(FATAL_ERROR "missing ${contents}/${f}")
  endif()
endforeach()
execute_process(COMMAND test -x ${contents}/MacOS/tarnveil-desktop RESULT_VARIABLE not_exec)
if(NOT not_exec EQUAL 0)
  message(FATAL_ERROR "the program is not executable")
endif()
file(READ ${contents}/Resources/icons/32x32.png head LIMIT 24 HEX)
# PNG signature, IHDR, 32 x 32
if(NOT head MATCHES "^89504e470d0a1a0a0000000d494844520000002000000020")
  message(FATAL_ERROR "32x32.png is not a 32 x 32 PNG: ${head}")
endif()
file(READ ${contents}/Resources/icons/icon.icns magic LIMIT 4 HEX)
if(NOT magic STREQUAL "69636e73")
  message(FATAL_ERROR "icon.icns has no icns header")
endif()
file(REMOVE_RECURSE ${PREFIX})
