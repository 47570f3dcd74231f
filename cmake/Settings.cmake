# Build-time settings of the product. They feed one generated header and are never read
# from the environment at run time.
set(KORVAN_DEFAULT_SERVER_HOST "agents.korvan.example" CACHE STRING "Management server host used when none is configured")
set(KORVAN_TLS_SERVER_NAME "agents.korvan.example" CACHE STRING "Name the management server's certificate must be valid for")
set(KORVAN_LABEL_PREFIX "com.korvan" CACHE STRING "launchd label prefix of the current layout")
set(KORVAN_LEGACY_LABEL_PREFIX "com.quillmar" CACHE STRING "launchd label prefix of the legacy layout")
set(KORVAN_DEFAULT_UPDATE_URL "https://updates.korvan.example" CACHE STRING "Update address used when none is configured")
set(KORVAN_ACCOUNT_SITE "https://korvan.example" CACHE STRING "Web site where accounts are made")
set(KORVAN_SIGNING_TEAM_ID "KORVAN0001" CACHE STRING "Code-signing team identifier")
# The public halves of the two release-signing keys: standard base64 of the 32 Ed25519 key
# bytes. A value that is not such a key fails the build.
set(KORVAN_DEFAULT_RELEASE_KEY_A "UyuR85zyWGpCJE1xNBtvql18epCet1dgPP7IHzJHhLI=")
set(KORVAN_DEFAULT_RELEASE_KEY_B "P1fv+d9BVhgLhs+3lBzCqPdTigeE7Tm+AxK3IiZjgn8=")
set(KORVAN_RELEASE_KEY_A "${KORVAN_DEFAULT_RELEASE_KEY_A}" CACHE STRING "Release key korvan-release-a (Ed25519 public key, base64)")
set(KORVAN_RELEASE_KEY_B "${KORVAN_DEFAULT_RELEASE_KEY_B}" CACHE STRING "Release key korvan-release-b (Ed25519 public key, base64)")
# A build directory configured while these settings had no value keeps an empty cache entry;
# it gets the defaults too.
if(KORVAN_RELEASE_KEY_A STREQUAL "")
  set(KORVAN_RELEASE_KEY_A "${KORVAN_DEFAULT_RELEASE_KEY_A}")
endif()
if(KORVAN_RELEASE_KEY_B STREQUAL "")
  set(KORVAN_RELEASE_KEY_B "${KORVAN_DEFAULT_RELEASE_KEY_B}")
endif()
# The SSHSIG namespace in which releases are signed (ssh-keygen -Y sign -n ...): shared with
# whoever signs releases.
set(KORVAN_RELEASE_SIGNATURE_NAMESPACE "releases@korvan.example" CACHE STRING "SSHSIG namespace of release signatures")
# Shell commands of one server connection that run at once; the others wait in arrival order.
set(KORVAN_MAX_RUNNING_COMMANDS "32" CACHE STRING "Shell commands of one connection that run at once")
if(NOT KORVAN_MAX_RUNNING_COMMANDS MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "KORVAN_MAX_RUNNING_COMMANDS must be a whole number of at least 1, not \"${KORVAN_MAX_RUNNING_COMMANDS}\"")
endif()
# The host window's text: DejaVu Sans regular and bold (fonts-dejavu-core) from this folder.
set(KORVAN_FONT_DIR "/usr/share/fonts/truetype/dejavu" CACHE PATH "Folder of DejaVuSans.ttf and DejaVuSans-Bold.ttf")
# The io thread's guard (src/async/io_guard.h): on in sanitizer and debug builds, where the tests
# run, and off in release builds, which then carry none of it. A step of the io thread that holds
# it longer than the limit is logged at ERROR.
if(KORVAN_SANITIZE OR KORVAN_TSAN OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(KORVAN_IO_GUARD_DEFAULT ON)
else()
  set(KORVAN_IO_GUARD_DEFAULT OFF)
endif()
set(KORVAN_IO_GUARD ${KORVAN_IO_GUARD_DEFAULT} CACHE BOOL "Report handlers that hold the io thread too long")
set(KORVAN_IO_GUARD_LIMIT_MS "50" CACHE STRING "Milliseconds a handler may hold the io thread before the guard reports it")
if(NOT KORVAN_IO_GUARD_LIMIT_MS MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "KORVAN_IO_GUARD_LIMIT_MS must be a whole number of at least 1, not \"${KORVAN_IO_GUARD_LIMIT_MS}\"")
endif()
set(KORVAN_VERSION "0.1.129")
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.h.in ${CMAKE_BINARY_DIR}/generated/build_config.h @ONLY)
