# The Debian package, built by `make package` (cpack -G DEB) from a build
# configured with CAPSLEUTH_TESTS=OFF: it holds what install.cmake installs.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME capsleuth)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${CAPSLEUTH_MAINTAINER}")
set(CPACK_PACKAGE_VENDOR "Capsleuth developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "test whether a USB drive really holds its claimed capacity")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CAPSLEUTH_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# --fix makes file systems with the system's own mkfs programs, and mounts
# FAT and exFAT through FUSE where the kernel has no driver for them.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "dosfstools, exfatprogs, e2fsprogs, fusefat, exfat-fuse")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[
Counterfeit USB flash drives and memory cards report far more capacity than
the flash they contain: data written past the real capacity wraps around onto
earlier addresses or vanishes, and nothing reports an error.

capsleuth finds out through the mounted file system alone, without root or
raw device access. It fills the drive with numbered test files of
self-numbered 64 KiB blocks, syncs them and drops them from the page cache,
reads every block back and checks every byte. It then prints a fraud report
(survival rate, estimated real capacity, what became of the data, a verdict
from GENUINE to TOTAL FRAUD and the pattern of the fake) and deletes its
test files. Results can also be written as JSON, and the speed profile as an
SVG chart.

Given a whole block device as root, it probes the sectors themselves in about
a minute, saving what it overwrites in a crash-safe undo journal, and with
--fix makes a fake usable: one partition of the real capacity, a file system
on it, and the full test on that file system as proof.]=])

include(CPack)
