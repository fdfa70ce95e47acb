# Writes the size and SHA-256 of the core the app ships (CORE) into the header OUT, which the App
# is built with: the root step installs only a core with exactly this digest. The header is
# rewritten only when its text changes, so a rebuilt core with the same bytes rebuilds nothing.
if(NOT EXISTS "${CORE}")
  message(FATAL_ERROR "The shipped core is missing: ${CORE}")
endif()
file(SHA256 "${CORE}" digest)
file(SIZE "${CORE}" size)
set(text "// Generated from ${CORE} at build time; do not edit.
#pragma once
namespace shipped_core {
inline constexpr long long kSize = ${size};
inline constexpr const char *kSha256 = \"${digest}\";
} // namespace shipped_core
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
