# Every third-party dependency is wrapped in an imported target deps::NAME so
# that modules name what they use and the Windows cross build can supply its
# own static libraries.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)

if(WIN32)
  # Static libraries from the prefix that scripts/build-windows fills.
  set(OPENSSL_USE_STATIC_LIBS ON)
  set(OPENSSL_ROOT_DIR ${FERROVEL_WINDEPS_PREFIX})
  find_package(OpenSSL 3 REQUIRED)
  set(winsys ws2_32 crypt32 bcrypt iphlpapi secur32 advapi32 user32)

  function(ferrovel_static_dep name lib)
    find_library(${name}_LIB NAMES ${lib} PATHS ${FERROVEL_WINDEPS_PREFIX}/lib NO_DEFAULT_PATH REQUIRED)
    add_library(deps_${name} INTERFACE)
    target_include_directories(deps_${name} INTERFACE ${FERROVEL_WINDEPS_PREFIX}/include)
    target_link_libraries(deps_${name} INTERFACE ${${name}_LIB} ${ARGN})
    add_library(deps::${name} ALIAS deps_${name})
  endfunction()
  ferrovel_static_dep(ssh ssh OpenSSL::SSL OpenSSL::Crypto ${winsys})
  target_compile_definitions(deps_ssh INTERFACE LIBSSH_STATIC)
  ferrovel_static_dep(curl curl OpenSSL::SSL OpenSSL::Crypto ${winsys})
  target_compile_definitions(deps_curl INTERFACE CURL_STATICLIB)
  ferrovel_static_dep(nghttp2 nghttp2 ${winsys})
  target_compile_definitions(deps_nghttp2 INTERFACE NGHTTP2_STATICLIB)
  ferrovel_static_dep(cares cares ${winsys})
  target_compile_definitions(deps_cares INTERFACE CARES_STATICLIB)

  # crypt_r for bcrypt password hashes: libxcrypt's bcrypt methods, built from
  # Debian's source like the Linux build's libcrypt.
  ferrovel_static_dep(crypt crypt)

  add_library(deps_fmt INTERFACE)
  target_compile_definitions(deps_fmt INTERFACE FMT_HEADER_ONLY)
  target_include_directories(deps_fmt INTERFACE ${FERROVEL_WINDEPS_PREFIX}/include)
  add_library(deps::fmt ALIAS deps_fmt)
  add_library(deps_json INTERFACE)
  target_include_directories(deps_json INTERFACE ${FERROVEL_WINDEPS_PREFIX}/include)
  add_library(deps::json ALIAS deps_json)
  set(FERROVEL_SYSTEM_LIBS ${winsys} mswsock)
else()
  find_package(OpenSSL 3 REQUIRED)
  # libssh and libcurl as the Windows executable carries them, built from
  # Debian's source into a cache outside the tree by scripts/build-linuxdeps:
  # libssh with 64 KiB socket reads and our patches, libcurl with HTTP(S) over
  # OpenSSL only. FERROVEL_DEBIAN_LIBSSH=ON links Debian's shared libssh
  # instead (not what ships).
  option(FERROVEL_DEBIAN_LIBSSH "Link Debian's libssh instead of the build that ships" OFF)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/build-linuxdeps
                  OUTPUT_VARIABLE FERROVEL_LINUXDEPS_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE linuxdeps_result)
  if(NOT linuxdeps_result EQUAL 0 OR NOT EXISTS ${FERROVEL_LINUXDEPS_PREFIX}/lib/libssh.a
     OR NOT EXISTS ${FERROVEL_LINUXDEPS_PREFIX}/lib/libcurl.a)
    message(FATAL_ERROR "scripts/build-linuxdeps failed (${linuxdeps_result})")
  endif()
  if(FERROVEL_DEBIAN_LIBSSH)
    pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
    add_library(deps::ssh ALIAS PkgConfig::LIBSSH)
  else()
    add_library(deps_ssh STATIC IMPORTED)
    set_target_properties(deps_ssh PROPERTIES
      IMPORTED_LOCATION ${FERROVEL_LINUXDEPS_PREFIX}/lib/libssh.a
      INTERFACE_INCLUDE_DIRECTORIES ${FERROVEL_LINUXDEPS_PREFIX}/include
      INTERFACE_LINK_LIBRARIES "OpenSSL::Crypto;Threads::Threads")
    add_library(deps::ssh ALIAS deps_ssh)
  endif()
  add_library(deps_curl STATIC IMPORTED)
  set_target_properties(deps_curl PROPERTIES
    IMPORTED_LOCATION ${FERROVEL_LINUXDEPS_PREFIX}/lib/libcurl.a
    INTERFACE_INCLUDE_DIRECTORIES ${FERROVEL_LINUXDEPS_PREFIX}/include
    INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;Threads::Threads")
  add_library(deps::curl ALIAS deps_curl)
  pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
  pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
  pkg_check_modules(LIBCRYPT REQUIRED IMPORTED_TARGET libcrypt)
  find_package(fmt REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)

  add_library(deps::nghttp2 ALIAS PkgConfig::NGHTTP2)
  add_library(deps::cares ALIAS PkgConfig::CARES)
  add_library(deps::crypt ALIAS PkgConfig::LIBCRYPT)
  add_library(deps::fmt ALIAS fmt::fmt)
  add_library(deps::json ALIAS nlohmann_json::nlohmann_json)
  set(FERROVEL_SYSTEM_LIBS)
endif()

add_library(deps_openssl INTERFACE)
target_link_libraries(deps_openssl INTERFACE OpenSSL::SSL OpenSSL::Crypto ${FERROVEL_SYSTEM_LIBS})
add_library(deps::openssl ALIAS deps_openssl)

# Asio and Beast are compiled once, in src/ferrovel/core/asio_impl.cpp.
add_library(deps_asio INTERFACE)
target_link_libraries(deps_asio INTERFACE Boost::headers Threads::Threads deps_openssl ${FERROVEL_SYSTEM_LIBS})
target_compile_definitions(deps_asio INTERFACE BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
                                               BOOST_ASIO_NO_DEPRECATED)
if(WIN32)
  target_compile_definitions(deps_asio INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
endif()
add_library(deps::asio ALIAS deps_asio)
