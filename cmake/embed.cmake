# cmake -DIN=<file> -DOUT=<file.cpp> -DNAME=<symbol> -DNS=<namespace> -P embed.cmake
# Writes a C++ source defining `const std::string_view NAME` with the bytes of IN.
file(READ "${IN}" hex HEX)
# The name alone: a full path would differ between clones and cost their compiler-cache hits.
get_filename_component(in_name "${IN}" NAME)
string(LENGTH "${hex}" n)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
string(REGEX REPLACE "((('\\\\x[0-9a-f][0-9a-f]',)){16})" "\\1\n" body "${body}")
math(EXPR bytes "${n} / 2")
file(WRITE "${OUT}.tmp" "// Made from ${in_name} at build time; do not edit.\n#include <string_view>\nnamespace ${NS} {\nnamespace {\nconst char kBytes[] = {\n${body}'\\0'};\n}\nextern const std::string_view ${NAME}(kBytes, ${bytes});\n}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
