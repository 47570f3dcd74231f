# `cmake --install`: the two programs in PREFIX/bin (/usr/local/bin by default, the path the units,
# the polkit actions and the desktop entries name) and the system files under dist/ at their
# fixed places. The system files carry the default label prefix and the /usr/local/bin paths; they
# are byte for byte what `korvan-agent --after-update` writes (tests compare them), so the
# settings repair after an update finds nothing to change. The service account, the data and log
# folders, /etc/korvan with agent.conf and the launch wrapper are made on the computer (README,
# "Installing").
#
# One line per file: a file added under dist/ is installed by adding its line here.
install(TARGETS korvan-agent korvan-session-helper RUNTIME DESTINATION bin)

function(korvan_install_dist file destination)
  install(FILES ${CMAKE_SOURCE_DIR}/dist/${file} DESTINATION ${destination}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

if(NOT KORVAN_LABEL_PREFIX STREQUAL "com.korvan")
  message(WARNING "dist/ carries the files of the label prefix com.korvan, not ${KORVAN_LABEL_PREFIX}: "
                  "cmake --install installs them as they are; run korvan-agent --after-update as root afterwards")
endif()

korvan_install_dist(systemd/com.korvan.agent.service /etc/systemd/system)
korvan_install_dist(systemd/com.korvan.agent-update.path /etc/systemd/system)
korvan_install_dist(systemd/com.korvan.agent-update.service /etc/systemd/system)
korvan_install_dist(systemd/com.korvan.session-helper.service /etc/systemd/user)
korvan_install_dist(systemd/com.korvan.host-ui.service /etc/systemd/user)
korvan_install_dist(etc/xdg/autostart/com.korvan.host-ui.desktop /etc/xdg/autostart)
korvan_install_dist(etc/xdg/autostart/com.korvan.session-helper.desktop /etc/xdg/autostart)
korvan_install_dist(usr/share/applications/com.korvan.host-ui.desktop /usr/share/applications)
korvan_install_dist(usr/share/polkit-1/actions/com.korvan.host-ui.policy /usr/share/polkit-1/actions)
korvan_install_dist(etc/polkit-1/rules.d/50-korvan-agent.rules /etc/polkit-1/rules.d)
