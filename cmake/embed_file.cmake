# cmake -DINPUT=FILE -DOUTPUT=FILE.cpp -DSYMBOL=kName -P embed_file.cmake
#
# Writes a C++ file that defines `flvtool::SYMBOL`, a pointer to the bytes of
# INPUT (with a terminating NUL; any bytes, UTF-8 too: they are unsigned
# char), and `SYMBOL`Size (their count). No INPUT: an empty one.
if(DEFINED INPUT AND EXISTS "${INPUT}")
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Lines of 32 bytes, so that compilers and editors stay happy.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
else()
  set(size 0)
  set(bytes "")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by embed_file.cmake.\n"
  "namespace flvtool {\n"
  "extern const char* const ${SYMBOL};\n"
  "extern const unsigned long ${SYMBOL}Size;\n"
  "namespace {\n"
  "const unsigned char kBytes[] = {\n${bytes}0};\n"
  "}  // namespace\n"
  "const char* const ${SYMBOL} = reinterpret_cast<const char*>(kBytes);\n"
  "const unsigned long ${SYMBOL}Size = ${size};\n"
  "}  // namespace flvtool\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
