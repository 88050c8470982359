# Writes OUT, a C++ source defining mail_v2::net::builtin_root_bundle(): the
# certificates of the folder DIR (*.crt, PEM), in name order, one raw string
# literal each. Run as: cmake -DDIR=... -DOUT=... -P embed_roots.cmake
file(GLOB certs "${DIR}/*.crt")
list(SORT certs)
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no certificate in ${DIR}: install the ca-certificates package")
endif()
set(body "")
foreach(c IN LISTS certs)
  file(READ "${c}" pem)
  string(FIND "${pem}" ")PMROOT\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${c} cannot be embedded")
  endif()
  string(APPEND body "R\"PMROOT(${pem})PMROOT\"\n")
endforeach()
file(WRITE "${OUT}.tmp"
  "// Generated from ${DIR} (${count} certificates); do not edit.\n"
  "#include \"mail_v2/net/transport.hpp\"\n\n"
  "namespace mail_v2::net {\n\n"
  "namespace {\nconstexpr char kBundle[] =\n${body};\n}  // namespace\n\n"
  "std::string_view builtin_root_bundle() noexcept { return {kBundle, sizeof kBundle - 1}; }\n\n"
  "}  // namespace mail_v2::net\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
