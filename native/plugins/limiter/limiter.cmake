# Builds the bundled example plug-in "Orvo Limiter" as the MODULE library
# target orvo_limiter (file orvo_limiter.so), exporting only VSTPluginMain.
# Meant to be include()d from the top-level CMakeLists, which installs it.
if(NOT TARGET orvo_limiter)
  add_library(orvo_limiter MODULE "${CMAKE_CURRENT_LIST_DIR}/limiter.cpp")
  target_include_directories(orvo_limiter PRIVATE "${CMAKE_CURRENT_LIST_DIR}/../../include")
  target_compile_features(orvo_limiter PRIVATE cxx_std_17)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(orvo_limiter PRIVATE -Wall -Wextra)
  endif()
  set_target_properties(orvo_limiter PROPERTIES
    PREFIX ""
    OUTPUT_NAME orvo_limiter
    CXX_EXTENSIONS OFF
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(NOT APPLE AND NOT WIN32)
    target_link_options(orvo_limiter PRIVATE
      "LINKER:--version-script=${CMAKE_CURRENT_LIST_DIR}/limiter.map")
    set_property(TARGET orvo_limiter APPEND PROPERTY LINK_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/limiter.map")
  endif()
endif()
