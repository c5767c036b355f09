#pragma once
// The bridge's updater facility, carried out by the application updater: `check` keeps the
// update it finds under a resource id that the page's update object names in its later calls.

#include <memory>

#include "shell/bridge.hpp"
#include "updater/updater.hpp"

namespace velmorant::shell {

// The updater facility. The updater is made on the first call, from `options` with the
// endpoint and public key of the application's update settings (`UpdaterCall::config`); when
// it cannot be made every call fails with its text.
//   check {}                          → null, or the update's JSON with `rid`
//   download {rid, onEvent}           → null; keeps the verified package with the update
//   install {rid}                     → installs the kept package (the process then ends)
//   download_and_install {rid, onEvent} → the process ends; answered only with a failure
//   close {rid}                       → null; forgets the update
// Events are the download's DownloadEvent::to_json().
UpdaterHandler updater_handler(updater::UpdaterOptions options = {});

}  // namespace velmorant::shell
