// The "bringToFront" message: regular policy, window in front, application active.
#include "BringToFrontHandler.h"

#include "AppLog.h"

namespace kp {

BringToFrontHandler::BringToFrontHandler(const Platform& platform) : platform_(platform) {}

void BringToFrontHandler::didReceiveScriptMessage(const ScriptValue&) {
  // Any body, of any kind, brings the window back.
  AppLog("[bringToFront] Bringing app to front");
  platform_.mainQueue->async([application = platform_.application, window = window_] {
    // The same steps as a reopen without a visible window; the first one undoes
    // the accessory policy that closing the window set.
    application->setActivationPolicy(ActivationPolicy::Regular);
    if (auto w = window.lock()) w->makeKeyAndOrderFront();
    application->activateIgnoringOtherApps();
  });
}

}  // namespace kp
