# msgpack-c is the baseline the MessagePack serialization is measured against.
find_path(MSGPACKC_INCLUDE_DIR msgpack.h REQUIRED)
find_library(MSGPACKC_LIBRARY NAMES msgpack-c msgpackc REQUIRED)
target_include_directories(${target} PRIVATE ${MSGPACKC_INCLUDE_DIR})
target_link_libraries(${target} PRIVATE ${MSGPACKC_LIBRARY})
