# One configuration target that every target of the project links: the language level, the
# warnings and Qt's safety defines live here and nowhere else.
add_library(halvoran_config INTERFACE)
target_compile_features(halvoran_config INTERFACE cxx_std_20)
set(CMAKE_CXX_EXTENSIONS OFF)
target_compile_options(halvoran_config INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wunused -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
if(HALVORAN_WERROR)
  target_compile_options(halvoran_config INTERFACE -Werror)
endif()
# Qt: no implicit conversions between 8-bit text and QString, no connects without a context object.
target_compile_definitions(halvoran_config INTERFACE
  QT_NO_CONTEXTLESS_CONNECT QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII QT_NO_CAST_FROM_BYTEARRAY
  QT_NO_URL_CAST_FROM_STRING QT_NO_NARROWING_CONVERSIONS_IN_CONNECT QT_NO_FOREACH
  QT_NO_KEYWORDS QT_USE_QSTRINGBUILDER)
# Sanitizers go through the same target, so every target of ours is built and linked with them and
# nothing else (gtest, Qt) is asked to change.
if(HALVORAN_SANITIZE)
  target_compile_options(halvoran_config INTERFACE
    -fsanitize=${HALVORAN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(halvoran_config INTERFACE -fsanitize=${HALVORAN_SANITIZE})
endif()
find_package(Threads REQUIRED)
