# Prints the size of a .COM program, the room its heap has, for QD.COM how
# many directories a drive can have and, for the companion, how much of it
# stays resident; from the linker's map.
# Run as: cmake -DCOM=file -DMAP=file -P size.cmake
file(SIZE ${COM} bytes)
file(READ ${MAP} map)
set(extra "")
string(REGEX MATCH "0x0*([0-9a-f]+)[ \t]+__stack_size = " small "${map}")
string(REGEX MATCH "0x0*([0-9a-f]+)[ \t]+__bss_end = " found "${map}")
if(small)
  # A program with a small data segment (link.ld) has no heap: what it
  # needs is its PSP, code, data, BSS and stack, as one block from DOS.
  string(REGEX MATCH "0x0*([0-9a-f]+)[ \t]+__data_top = " found "${map}")
  math(EXPR dataTop "0x${CMAKE_MATCH_1}")
  string(REGEX MATCH "0x0*([0-9a-f]+)[ \t]+__data_load = " found "${map}")
  math(EXPR load "0x${CMAKE_MATCH_1} + ${dataTop}")
  string(APPEND extra ", ${load} bytes of memory to load")
elseif(found)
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
string(REGEX MATCH "0x0*([0-9a-f]+)[ \t]+__data_para = " found "${map}")
if(found AND name STREQUAL "QD.COM")
  # start.asm keeps the PSP, the code and the 64 KB data segment; the entry
  # store (entries.cpp) takes the rest of the free memory as one block,
  # behind its 16-byte memory control block, at 4 bytes an entry besides
  # its text.  550 KB is what a typical 640 KB machine has free; the
  # FreeDOS boot floppy of the test suite leaves 470 KB.
  math(EXPR dataPara "0x${CMAKE_MATCH_1}")
  foreach(kb 550 470)
    math(EXPR store "${kb} * 1024 - (${dataPara} + 4096) * 16 - 16")
    math(EXPR entries${kb} "${store} / 16 * 16 / (30 + 4)")
  endforeach()
  string(APPEND extra ", ${entries550} directories of 30 characters a drive with 550 KB free"
         " (${entries470} with 470 KB)")
endif()
message(STATUS "${name}: ${bytes} bytes${extra}")
