# The libraries of the Windows builds, under the target names of their own CMake config files:
# for the mingw-w64 cross-build from the prefix scripts/windows-deps fills (VELMORA_WINDOWS_DEPS);
# for a native MSVC build from vcpkg (vcpkg.json, not tested here).

# RE2, libssh and libcurl (with Schannel: certificates are checked against Windows' own store),
# from the prefix or vcpkg alike.
macro(velmora_find_windows_libraries)
  find_package(re2 CONFIG REQUIRED)
  find_package(libssh CONFIG REQUIRED)
  find_package(CURL CONFIG REQUIRED)
endmacro()

if(MSVC)
  add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
  add_compile_options(/bigobj /utf-8 /permissive-)
  find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS json url)
  velmora_find_windows_libraries()
  return()
endif()

# Windows 10 APIs; windows.h without its rarely used parts and without min/max macros. Declares
# localtime_r and gmtime_r in time.h whatever the include order.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX
  _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
# Asio and Beast translation units pass COFF's 32,767 sections in debug builds. GCC 12 warns
# wrongly of overlapping copies inside std::string at -O2 and above (GCC bug 105329).
add_compile_options(-Wa,-mbig-obj -Wno-restrict)

if(NOT VELMORA_WINDOWS_DEPS OR NOT EXISTS ${VELMORA_WINDOWS_DEPS}/boost-include/boost)
  message(FATAL_ERROR "VELMORA_WINDOWS_DEPS must name the prefix of scripts/windows-deps")
endif()

# Debian's Boost headers, through a folder that holds nothing else.
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${VELMORA_WINDOWS_DEPS}/boost-include)

# Boost.JSON and Boost.URL have no Windows libraries here: their sources are compiled in.
add_library(velmora_boost_json_url STATIC ${CMAKE_SOURCE_DIR}/src/platform/boost_json_url.cpp)
target_link_libraries(velmora_boost_json_url PUBLIC Boost::headers)
target_compile_options(velmora_boost_json_url PRIVATE -w)
add_library(Boost::json ALIAS velmora_boost_json_url)
add_library(Boost::url ALIAS velmora_boost_json_url)

velmora_find_windows_libraries()

# OpenSSL serves only the tests' TLS stand-in of the service.
set(OPENSSL_USE_STATIC_LIBS ON)
