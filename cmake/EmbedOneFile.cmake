# Writes one C++ source holding the bytes of INPUT as the array SYMBOL (plus
# SYMBOL + "Size"). Run by quorvel_embed_files at build time.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the line every so often so compilers and editors stay happy.
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.
#include <cstddef>
namespace quorvel::assets {
extern const unsigned char ${SYMBOL}[];
extern const std::size_t ${SYMBOL}Size;
// One trailing zero so that an empty file still gives a valid array.
const unsigned char ${SYMBOL}[] = {
${bytes}0x00};
const std::size_t ${SYMBOL}Size = ${size};
}  // namespace quorvel::assets
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
