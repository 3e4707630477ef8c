# Writes the PEM text of a CA bundle into a C++ source, as the built-in set of public roots.
# Usage: cmake -DBUNDLE=<pem file> -DOUT=<cpp file> -P embed_roots.cmake
file(READ "${BUNDLE}" pem)
if(NOT pem MATCHES "BEGIN CERTIFICATE")
  message(FATAL_ERROR "${BUNDLE} holds no certificate")
endif()
# Raw string pieces of a bounded size: no escaping needed, and no compiler limit is reached.
string(LENGTH "${pem}" total)
set(body "")
set(offset 0)
while(offset LESS total)
  string(SUBSTRING "${pem}" ${offset} 8000 piece)
  string(APPEND body "R\"pem(${piece})pem\"\n")
  math(EXPR offset "${offset} + 8000")
endwhile()
file(WRITE "${OUT}.tmp" "// Generated from ${BUNDLE}.\nnamespace pelko {\nextern const char* const kPublicRootsPem;\nconst char* const kPublicRootsPem =\n${body};\n}  // namespace pelko\n")
file(RENAME "${OUT}.tmp" "${OUT}")
