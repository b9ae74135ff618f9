# What `cmake --install` and the Debian package put on a machine: the binary,
# its manual page, the shell completions and the documents. Test programs are
# never installed.
include(GNUInstallDirs)

option(CAPSLEUTH_DEB_CHANGELOG "Install the Debian changelog (for the package)" OFF)

# Directories that the install creates get the usual modes whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CAPSLEUTH_MAINTAINER "Capsleuth developers <capsleuth@example.org>")
set(capsleuth_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/capsleuth)

# Manual pages are installed compressed; -n keeps the name and time out of
# the file, so the same page always gives the same bytes.
set(capsleuth_man_gz ${PROJECT_BINARY_DIR}/capsleuth.1.gz)
add_custom_command(
  OUTPUT ${capsleuth_man_gz}
  COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" sh ${PROJECT_SOURCE_DIR}/doc/capsleuth.1 ${capsleuth_man_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/capsleuth.1
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_target(capsleuth_man ALL DEPENDS ${capsleuth_man_gz})

install(TARGETS capsleuth RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT capsleuth)
install(FILES ${capsleuth_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT capsleuth)
install(FILES ${PROJECT_SOURCE_DIR}/completions/capsleuth.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME capsleuth COMPONENT capsleuth)
install(FILES ${PROJECT_SOURCE_DIR}/completions/_capsleuth
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT capsleuth)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
              ${PROJECT_SOURCE_DIR}/doc/json.md
        DESTINATION ${capsleuth_doc_dir} COMPONENT capsleuth)
# The results' schemas are data that scripts validate against, not documentation.
install(FILES ${PROJECT_SOURCE_DIR}/doc/results.schema.json ${PROJECT_SOURCE_DIR}/doc/probe.schema.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/capsleuth COMPONENT capsleuth)

# A native package carries its changelog as changelog.gz, in the Debian
# format. Its date follows SOURCE_DATE_EPOCH when that is set.
if(CAPSLEUTH_DEB_CHANGELOG)
  string(TIMESTAMP CAPSLEUTH_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
  set(capsleuth_changelog_gz ${PROJECT_BINARY_DIR}/changelog.gz)
  add_custom_command(
    OUTPUT ${capsleuth_changelog_gz}
    COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" sh ${PROJECT_BINARY_DIR}/changelog ${capsleuth_changelog_gz}
    DEPENDS ${PROJECT_BINARY_DIR}/changelog
    VERBATIM)
  add_custom_target(capsleuth_changelog ALL DEPENDS ${capsleuth_changelog_gz})
  install(FILES ${capsleuth_changelog_gz} DESTINATION ${capsleuth_doc_dir} COMPONENT capsleuth)
endif()
