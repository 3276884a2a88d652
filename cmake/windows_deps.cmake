# Dependencies of the Windows build: Boost's header-only libraries from the
# host's Debian headers and a static OpenSSL built for mingw64.

# Only boost/ joins the include path; the rest of the host's /usr/include
# (glibc's headers) must stay out of a Windows build.
set(TESSARY_BOOST_INCLUDE_DIR "/usr/include" CACHE PATH "directory holding the host's boost/ headers")
if(NOT EXISTS "${TESSARY_BOOST_INCLUDE_DIR}/boost/version.hpp")
  message(FATAL_ERROR "Boost headers not found in ${TESSARY_BOOST_INCLUDE_DIR}; run scripts/setup first")
endif()
set(_boost_stage "${CMAKE_BINARY_DIR}/boost-include")
file(MAKE_DIRECTORY "${_boost_stage}")
file(CREATE_LINK "${TESSARY_BOOST_INCLUDE_DIR}/boost" "${_boost_stage}/boost" SYMBOLIC)
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE "${_boost_stage}")
# Boost.System is header-only since 1.69.
add_library(Boost::system INTERFACE IMPORTED)
target_link_libraries(Boost::system INTERFACE Boost::headers)

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
if(NOT OPENSSL_INCLUDE_DIR MATCHES "openssl-mingw64")
  message(FATAL_ERROR "OpenSSL for mingw64 not found (got ${OPENSSL_INCLUDE_DIR}); run scripts/build-windows")
endif()
# What the static libcrypto needs from Windows.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES
             ws2_32 crypt32 bcrypt advapi32 user32 gdi32)

add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
