# Prints the size of a .COM program, the room its heap has and, for the
# companion, how much of it stays resident; from the linker's map.
# Run as: cmake -DCOM=file -DMAP=file -P size.cmake
file(SIZE ${COM} bytes)
file(READ ${MAP} map)
set(extra "")
string(REGEX MATCH "0x0*([0-9a-f]+)[ \t]+__bss_end = " found "${map}")
if(found)
  math(EXPR bssEnd "0x${CMAKE_MATCH_1}")
  # heap.cpp: the heap runs from the BSS's end to 0xFFF0 - 0x2000.
  math(EXPR heap "0xDFF0 - ${bssEnd}")
  string(APPEND extra ", ${heap} bytes of heap")
endif()
string(REGEX MATCH "0x0*([0-9a-f]+)[ \t]+__resident_end = " found "${map}")
if(found)
  math(EXPR residentEnd "0x${CMAKE_MATCH_1}")
  if(residentEnd GREATER 256)
    # DOS keeps whole paragraphs, the PSP included.
    math(EXPR resident "(${residentEnd} + 15) / 16 * 16")
    string(APPEND extra ", ${resident} bytes resident with the PSP")
  endif()
endif()
get_filename_component(name ${COM} NAME)
message(STATUS "${name}: ${bytes} bytes${extra}")
