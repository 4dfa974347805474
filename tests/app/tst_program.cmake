# Starts the real program, so it must be built first.
add_dependencies(${target} velmor)
target_compile_definitions(${target} PRIVATE VELMOR_PROGRAM="$<TARGET_FILE:velmor>")
