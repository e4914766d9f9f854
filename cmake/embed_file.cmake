# cmake -DINPUT=FILE -DOUTPUT=FILE.cpp -DSYMBOL=kName -P embed_file.cmake
#
# Writes a C++ file that defines `flvtool::SYMBOL` (the bytes of INPUT, with
# a terminating NUL) and `SYMBOL`Size (their count). No INPUT: an empty one.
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
  "extern const char ${SYMBOL}[];\n"
  "extern const unsigned long ${SYMBOL}Size;\n"
  "const char ${SYMBOL}[] = {\n${bytes}0};\n"
  "const unsigned long ${SYMBOL}Size = ${size};\n"
  "}  // namespace flvtool\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
