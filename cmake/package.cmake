# The Debian package, built by CPack from the install rules (scripts/package,
# or `cpack -G DEB` in a build directory).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorl)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vorl maintainers <vorl-maint@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "install, upgrade and deploy software products on a cluster")
set(CPACK_PACKAGE_DESCRIPTION
  "vorl asks a Kubernetes-managed cluster's activity service to run an ordered
list of stages that install, upgrade and deploy software products. It follows
each stage's workflow, prints a line when a step begins and ends, keeps every
pod's logs and records the activity's history on disk.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
# The libraries the program links come from dpkg-shlibdeps; libcurl and
# libarchive are loaded with dlopen on first use, which dpkg-shlibdeps cannot
# see.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libarchive13, git, kubectl | kubernetes-client")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# What Debian expects beyond the install rules (stripped programs, a
# compressed manual page, copyright and changelog): cmake/package_tree.cmake.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/package_tree.cmake)
set(CPACK_VORL_PACKAGE_DIR ${CMAKE_SOURCE_DIR}/packaging)

include(CPack)
