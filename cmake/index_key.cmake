# tessary_index_key_library(NAME PEM_FILE): a library defining
# tessary::install::index_public_key_pem() as the contents of PEM_FILE.
function(tessary_index_key_library name pem_file)
  if(NOT EXISTS "${pem_file}")
    message(FATAL_ERROR "index public key not found: ${pem_file}")
  endif()
  file(READ "${pem_file}" pem)
  if(pem MATCHES "PRIVATE KEY")
    message(FATAL_ERROR "${pem_file} holds a private key; the build takes only the public key")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${pem_file}")
  set(out "${CMAKE_BINARY_DIR}/generated/${name}.cpp")
  file(CONFIGURE OUTPUT "${out}" CONTENT
"// Generated from ${pem_file}; do not edit.
#include \"common/index_key.hpp\"
std::string_view tessary::install::index_public_key_pem() {
    return R\"tessary_pem(${pem})tessary_pem\";
}
")
  # Object files, so the key is there wherever the executable's libraries ask for it.
  add_library(${name} OBJECT "${out}")
  target_link_libraries(${name} PUBLIC tessary_common)
endfunction()
