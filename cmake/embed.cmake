# Writes OUTPUT, a C++ source that defines each of the NAMES as a const char
# array holding the bytes of the file of the same position in FILES and a
# closing NUL.  Each byte goes in as a hex escape of a string literal, so no
# byte of a file can change the meaning of the source.  Run as:
#   cmake -DOUTPUT=out.cpp -DHEADER=name.h "-DNAMES=a;b" "-DFILES=x;y" -P embed.cmake
list(LENGTH NAMES count)
list(LENGTH FILES files)
if(NOT count EQUAL files)
  message(FATAL_ERROR "embed.cmake: ${count} names for ${files} files")
endif()
set(text "// Generated from the files named below by cmake/embed.cmake; edit those.\n")
string(APPEND text "#include \"${HEADER}\"\n")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET NAMES ${i} name)
  list(GET FILES ${i} file)
  file(READ ${file} hex HEX)
  # Adjacent string literals of 32 bytes each, every byte a \x escape.
  string(LENGTH "${hex}" length)
  set(lines "")
  set(at 0)
  while(at LESS length)
    string(SUBSTRING "${hex}" ${at} 64 chunk)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" chunk "${chunk}")
    string(APPEND lines "\n    \"${chunk}\"")
    math(EXPR at "${at} + 64")
  endwhile()
  if(lines STREQUAL "")
    set(lines " \"\"")
  endif()
  string(APPEND text "\n// ${file}\nconst char ${name}[] =${lines};\n")
endforeach()
# Written only when it changes, so that what depends on it is not rebuilt.
file(WRITE ${OUTPUT}.new "${text}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
