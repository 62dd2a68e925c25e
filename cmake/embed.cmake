# Turns a file into a C++ source that returns its bytes: cmake -DIN=... -DOUT=... -DFUNCTION=...
# -DNAMESPACE=... [-DAPI_HOST=...] -P embed.cmake
# "@VELMORA_API_HOST@" in the file becomes API_HOST; every other byte stays as it is.
file(READ "${IN}" text)
string(REPLACE "@VELMORA_API_HOST@" "${API_HOST}" text "${text}")
file(WRITE "${OUT}.in" "${text}")
file(READ "${OUT}.in" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN} when the program is built.
#include <string_view>

namespace ${NAMESPACE} {

namespace {
const char kBytes[${size} + 1] = {
    ${bytes}0};
}  // namespace

std::string_view ${FUNCTION}() { return std::string_view(kBytes, ${size}); }

}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
