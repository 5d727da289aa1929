// Everything of the platform a handler may use, handed over at construction.
#pragma once

#include <memory>

#include "AlertPresenter.h"
#include "FileEventStream.h"
#include "MainQueue.h"
#include "URLSession.h"
#include "Window.h"
#include "WorkQueue.h"
#include "Workspace.h"

namespace kp {

// Shared services, alive for the whole run. A handler copies the pointers it
// needs; tests fill this with fakes.
struct Platform {
  std::shared_ptr<MainQueue> mainQueue;
  std::shared_ptr<WorkQueue> globalQueue;
  std::shared_ptr<URLSession> urlSession;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<AlertPresenter> alerts;
  std::shared_ptr<Application> application;
  std::shared_ptr<FileEventStreamFactory> fileEvents;
};

}  // namespace kp
