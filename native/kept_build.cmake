# The build that scikit-build-core runs: it configures, builds and installs
# the native code as a CMake project of its own in <build dir>/native.
#
# pip builds each `pip install .` in a new temporary environment, and
# scikit-build-core then starts its build folder afresh: it deletes the CMake
# cache and CMakeFiles/, where the object files are. The folder of this inner
# project is left alone, so a second install (the README's test command after
# the main one, or a reinstall after an edit) compiles only what changed.
#
# The inner project is configured again on every build with this build's
# settings (compiler, Python, flags, ORVO_* switches, scikit-build-core's
# variables) and with this CMake, so that nothing of an earlier temporary
# environment is used.
set(ORVO_NATIVE_DIR ${CMAKE_BINARY_DIR}/native)

set(init "set(ORVO_NATIVE_BUILD ON CACHE BOOL \"\" FORCE)\n")
get_cmake_property(names CACHE_VARIABLES)
foreach(name IN LISTS names)
  get_property(type CACHE ${name} PROPERTY TYPE)
  get_property(help CACHE ${name} PROPERTY HELPSTRING)
  if(type STREQUAL "INTERNAL" OR type STREQUAL "STATIC")
    continue()
  endif()
  set(given OFF)  # on the command line: -DNAME=VALUE or -DNAME:TYPE=VALUE
  if(type STREQUAL "UNINITIALIZED")
    set(type STRING)
    set(given ON)
  elseif(help STREQUAL "No help, variable specified on the command line.")
    set(given ON)
  endif()
  if(given OR name MATCHES "^(SKBUILD|Python|PYTHON|ORVO_)" OR name MATCHES
     "^CMAKE_(BUILD_TYPE|MODULE_PATH|PREFIX_PATH|FIND_ROOT_PATH_MODE_PACKAGE|MAKE_PROGRAM|CXX_COMPILER|CXX_COMPILER_LAUNCHER|CXX_FLAGS|(EXE|SHARED|MODULE)_LINKER_FLAGS|OSX_[A-Z_]+)$")
    set(init "${init}set(${name} [==[${${name}}]==] CACHE ${type} \"\" FORCE)\n")
  endif()
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/native-init.cmake "${init}")

# A folder made by another generator (or an unreadable cache) starts afresh.
if(EXISTS ${ORVO_NATIVE_DIR}/CMakeCache.txt)
  file(STRINGS ${ORVO_NATIVE_DIR}/CMakeCache.txt kept_generator REGEX "^CMAKE_GENERATOR:INTERNAL=")
  if(NOT kept_generator STREQUAL "CMAKE_GENERATOR:INTERNAL=${CMAKE_GENERATOR}")
    file(REMOVE_RECURSE ${ORVO_NATIVE_DIR})
  endif()
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_SOURCE_DIR} -B ${ORVO_NATIVE_DIR} -G ${CMAKE_GENERATOR}
          -C ${CMAKE_BINARY_DIR}/native-init.cmake
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "orvo_vst: configuring the native build in ${ORVO_NATIVE_DIR} failed (see above); "
                      "delete that folder to start afresh")
endif()

add_custom_target(orvo_native ALL
  COMMAND ${CMAKE_COMMAND} --build ${ORVO_NATIVE_DIR} --config $<CONFIG>
  USES_TERMINAL VERBATIM)

install(CODE "
  set(strip)
  if(CMAKE_INSTALL_DO_STRIP)
    set(strip --strip)
  endif()
  execute_process(COMMAND \"${CMAKE_COMMAND}\" --install \"${ORVO_NATIVE_DIR}\" --prefix \"\${CMAKE_INSTALL_PREFIX}\"
                          \${strip} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR \"orvo_vst: installing the native build from ${ORVO_NATIVE_DIR} failed\")
  endif()")
