// Symbols of the shared core library that the extension modules use.
#pragma once

#if defined(_WIN32)
#  if defined(ORVO_CORE_BUILD)
#    define ORVO_API __declspec(dllexport)
#  else
#    define ORVO_API __declspec(dllimport)
#  endif
#else
#  define ORVO_API __attribute__((visibility("default")))
#endif
