# Writes a C++ source that holds a text file as a string constant
# (-DIN=file -DOUT=file.cc -DNAME=qualified::name).
file(READ ${IN} text)
string(REGEX MATCH "^(.*)::([^:]+)$" qualified "${NAME}")
set(space ${CMAKE_MATCH_1})
set(constant ${CMAKE_MATCH_2})
set(content "// Generated from ${IN} by cmake/embed_text.cmake.\n#include \"quar/api.h\"\nnamespace ${space} {\nextern QUAR_API const char *const ${constant};\nconst char *const ${constant} = R\"EMBED(${text})EMBED\";\n}\n")
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUT} "${content}")
endif()
