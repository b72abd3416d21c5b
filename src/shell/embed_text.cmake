# Writes a C++ source that defines one text constant with the bytes of a
# file, so that the program carries the file instead of reading it at run
# time. Run as a script:
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DNAME=<constant> -P embed_text.cmake
# The constant is `extern const char* const NAME` in NAMESPACE, pointing at
# the file's bytes followed by one NUL.
foreach(var INPUT OUTPUT NAMESPACE NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_text.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
# Twelve bytes a line, each as 0xNN.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
set(byte "0x[0-9a-f][0-9a-f],")
string(REGEX REPLACE "(${byte}${byte}${byte}${byte}${byte}${byte}${byte}${byte}${byte}${byte}${byte}${byte})"
       "\\1\n  " bytes "${bytes}")
file(RELATIVE_PATH source_name "${CMAKE_CURRENT_LIST_DIR}/../.." "${INPUT}")

set(text "// Made by embed_text.cmake from ${source_name}; edit that file instead.\n")
string(APPEND text "namespace ${NAMESPACE} {\n\n")
string(APPEND text "namespace {\nconst unsigned char ${NAME}_BYTES[] = {\n  ${bytes}0x00};\n}  // namespace\n\n")
string(APPEND text "extern const char* const ${NAME};\nconst char* const ${NAME} = reinterpret_cast<const char*>(${NAME}_BYTES);\n\n")
string(APPEND text "}  // namespace ${NAMESPACE}\n")

file(WRITE "${OUTPUT}" "${text}")
