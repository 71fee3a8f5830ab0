# Prints the size of a .COM program and the room its heap has, from the
# linker's map.  Run as: cmake -DCOM=file -DMAP=file -P size.cmake
file(SIZE ${COM} bytes)
file(READ ${MAP} map)
string(REGEX MATCH "0x0*([0-9a-f]+)[ \t]+__bss_end = " found "${map}")
set(room "")
if(found)
  math(EXPR bssEnd "0x${CMAKE_MATCH_1}")
  # services.cpp: the heap runs from the BSS's end to 0xFFF0 - 0x2000.
  math(EXPR heap "0xDFF0 - ${bssEnd}")
  set(room ", ${heap} bytes of heap")
endif()
get_filename_component(name ${COM} NAME)
message(STATUS "${name}: ${bytes} bytes${room}")
