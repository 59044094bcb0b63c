# whisper.cpp + ggml from the tree that scripts/fetch-whisper unpacks, as static libraries.
set(TOLM_WHISPER_DIR ${CMAKE_SOURCE_DIR}/third_party/whisper.cpp CACHE PATH "whisper.cpp source tree")
if(NOT EXISTS ${TOLM_WHISPER_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "whisper.cpp is missing: run scripts/bootstrap (or scripts/fetch-whisper)")
endif()

# The Vulkan backend is built when its shader compiler and headers are there; without a device
# at run time whisper.cpp falls back to the CPU backend.
find_program(TOLM_GLSLC glslc)
find_path(TOLM_VULKAN_HEADERS vulkan/vulkan.hpp)
if(TOLM_GLSLC AND TOLM_VULKAN_HEADERS)
  set(tolm_vulkan_default ON)
else()
  set(tolm_vulkan_default OFF)
endif()
option(TOLM_VULKAN "Build ggml's Vulkan backend" ${tolm_vulkan_default})

set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(WHISPER_CURL OFF CACHE BOOL "" FORCE)
set(WHISPER_SDL2 OFF CACHE BOOL "" FORCE)
set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)  # our own launcher covers it
set(GGML_AVX ON CACHE BOOL "" FORCE)
set(GGML_AVX2 ON CACHE BOOL "" FORCE)
set(GGML_FMA ON CACHE BOOL "" FORCE)
set(GGML_F16C ON CACHE BOOL "" FORCE)
# The blocked matrix kernels (tinyBLAS) for the encoder's half-precision products: about 1.6x
# faster than ggml's row-by-row dot products on the same instruction set.
set(GGML_LLAMAFILE ON CACHE BOOL "" FORCE)
# ggml's own thread pool rather than OpenMP: one pool per decoding state whose threads sleep
# between graphs and, after a short spin, in a barrier (our patches 0007 and 0008). OpenMP's
# runtime reads its wait policy only when it loads, with the program, so passive waits had cost
# a second start of the whole program.
set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(GGML_VULKAN ${TOLM_VULKAN} CACHE BOOL "" FORCE)

add_subdirectory(${TOLM_WHISPER_DIR} ${CMAKE_BINARY_DIR}/whisper.cpp EXCLUDE_FROM_ALL SYSTEM)
