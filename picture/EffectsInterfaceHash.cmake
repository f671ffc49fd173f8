# Run at build time (cmake -P): writes OUTPUT, a header holding the SHA-256 of the text of HEADERS
# (their names below ROOT and their contents), unless it already holds that hash, so that what
# includes it is rebuilt only when a header changed.
#   cmake -DROOT=... -DOUTPUT=... "-DHEADERS=a.h;b.h" -P EffectsInterfaceHash.cmake
list(SORT HEADERS)
set(listing "")
foreach(header IN LISTS HEADERS)
  file(RELATIVE_PATH name "${ROOT}" "${header}")
  file(SHA256 "${header}" digest)
  string(APPEND listing "${name} ${digest}\n")
endforeach()
string(SHA256 hash "${listing}")
set(text "// Made by the build (picture/EffectsInterfaceHash.cmake): the SHA-256 of the headers of
// platform/ and picture/ that an effects module can include. The program and the module each hold
// the one they were built with, and a module whose hash is not the program's is refused.
#pragma once

inline constexpr char kCoreHeadersHash[] = \"${hash}\";
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
