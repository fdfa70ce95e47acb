# Places the core the app ships (CORE, as built) at ASSET, where the App installs it from, and
# writes the size and SHA-256 of the bytes placed into the header OUT, which the App is built with:
# the root step installs only a core with exactly this digest. Placing and digest are one step, run
# at every build, and the digest is taken of the asset as written, so the App never carries the
# digest of other bytes than those at ASSET, whatever happened to that file since the last build.
# Both files are rewritten only when their content changes: a rebuilt core with the same bytes
# rebuilds nothing.
if(NOT EXISTS "${CORE}")
  message(FATAL_ERROR "The shipped core is missing: ${CORE}")
endif()
get_filename_component(folder "${ASSET}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
file(COPY_FILE "${CORE}" "${ASSET}" ONLY_IF_DIFFERENT)
file(SHA256 "${ASSET}" digest)
file(SIZE "${ASSET}" size)
set(text "// Generated from ${ASSET} at build time; do not edit.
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
