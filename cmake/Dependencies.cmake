# Every third-party dependency is wrapped in an imported target deps::NAME so
# that modules name what they use and a cross build can supply its own.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(LIBCRYPT REQUIRED IMPORTED_TARGET libcrypt)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Boost 1.81 REQUIRED)

add_library(deps::ssh ALIAS PkgConfig::LIBSSH)
add_library(deps::curl ALIAS PkgConfig::LIBCURL)
add_library(deps::nghttp2 ALIAS PkgConfig::NGHTTP2)
add_library(deps::cares ALIAS PkgConfig::CARES)
add_library(deps::crypt ALIAS PkgConfig::LIBCRYPT)
add_library(deps::fmt ALIAS fmt::fmt)
add_library(deps::json ALIAS nlohmann_json::nlohmann_json)

add_library(deps_openssl INTERFACE)
target_link_libraries(deps_openssl INTERFACE OpenSSL::SSL OpenSSL::Crypto)
add_library(deps::openssl ALIAS deps_openssl)

# Asio and Beast are compiled once, in src/ferrovel/asio_impl.cpp.
add_library(deps_asio INTERFACE)
target_link_libraries(deps_asio INTERFACE Boost::headers Threads::Threads deps_openssl)
target_compile_definitions(deps_asio INTERFACE BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
                                               BOOST_ASIO_NO_DEPRECATED)
add_library(deps::asio ALIAS deps_asio)
