# Every library comes from Debian's packages; scripts/setup installs them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(Protobuf REQUIRED)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
# sd-login (the user at the console); linked by the platform library alone.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

# X11 through XCB with the extensions capture and input use; linked by the screen library alone.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-shm xcb-randr xcb-dpms xcb-damage xcb-xfixes xcb-xtest
  xcb-screensaver xcb-keysyms xcb-xinput xcb-sync)

# The host window: Dear ImGui with its GLFW and OpenGL 2 backends, GLFW, the system's OpenGL
# (Mesa), and the status icon through libayatana-appindicator3 (GTK 3). Used by the host window
# library alone, which only the agent program links: ImGui's static archive is linked, the shared
# libraries are loaded when the window starts (src/CMakeLists.txt), so only their headers are
# taken from here.
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
find_library(IMGUI_STATIC_LIBRARY NAMES libimgui.a HINTS ${IMGUI_LIBRARY_DIRS} REQUIRED)
pkg_check_modules(GLFW REQUIRED IMPORTED_TARGET glfw3)
pkg_check_modules(GUI_GL REQUIRED IMPORTED_TARGET gl)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)

find_program(PROTOC protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

add_library(korvan_deps_grpc INTERFACE)
target_link_libraries(korvan_deps_grpc INTERFACE PkgConfig::GRPCPP protobuf::libprotobuf)

add_library(korvan_deps INTERFACE)
target_link_libraries(korvan_deps INTERFACE
  korvan_deps_grpc OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json
  fmt::fmt spdlog::spdlog SQLite::SQLite3 PkgConfig::RE2 PkgConfig::UUID PkgConfig::QRENCODE
  PkgConfig::TURBOJPEG Threads::Threads util)

# libcurl is loaded on first use (update/curl_lib.h), not linked: only its headers are needed
# here, and the dynamic loader's functions.
target_include_directories(korvan_deps INTERFACE $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(korvan_deps INTERFACE ${CMAKE_DL_LIBS})
