# Packs the public root authorities of Debian's ca-certificates package into a C++ source file.
# cmake -DCA_DIR=<folder of .crt files> -DOUT=<file> -P ca_bundle.cmake
file(GLOB certs "${CA_DIR}/*.crt")
list(SORT certs)
list(LENGTH certs n)
if(n LESS 100)
  message(FATAL_ERROR "only ${n} authorities in ${CA_DIR}")
endif()
set(pem "")
foreach(c IN LISTS certs)
  file(READ "${c}" text)
  string(APPEND pem "${text}")
endforeach()
string(LENGTH "${pem}" len)
file(WRITE "${OUT}.pem" "${pem}")
file(READ "${OUT}.pem" hex HEX)
file(REMOVE "${OUT}.pem")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}.tmp" "// Generated from Debian's ca-certificates (${n} authorities); do not edit.\n"
  "#include <string_view>\n"
  "namespace velmorant::api {\n"
  "namespace { const char pem[] = {${bytes}}; }\n"
  "std::string_view builtin_ca_pem() { return {pem, sizeof pem}; }\n"
  "}  // namespace velmorant::api\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
