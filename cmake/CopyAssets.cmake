# Copies the asset bundle of the source tree (FROM) beside the binaries (TO). The shipped core
# (CORE, relative to both) is not part of it: the App's build places that file and takes its
# digest in one step, and a second writer would leave the App carrying the digest of bytes other
# than those it installs, so the build stops instead.
if(EXISTS "${FROM}/${CORE}" OR IS_SYMLINK "${FROM}/${CORE}")
  message(FATAL_ERROR "${FROM}/${CORE}: the shipped core is placed by the App's build, which takes its digest "
                      "from the bytes it places; a file there would overwrite it. Remove it from the source tree.")
endif()
file(COPY "${FROM}/" DESTINATION "${TO}")
