# find_package(kel) gives kel::alloc: the allocator and trace recorder, with its header
# directory (#include <kel/kel_alloc.h>) and the C++ runtime it needs.
include(${CMAKE_CURRENT_LIST_DIR}/kelTargets.cmake)
