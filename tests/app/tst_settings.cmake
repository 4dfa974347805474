target_link_libraries(${target} PRIVATE velmor_core)
