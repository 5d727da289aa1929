// The "deletePrintedFile" message: one printed file removed at the page's request.
#include "DeletePrintedFileHandler.h"

#include "AppLog.h"
#include "PrintedFiles.h"

namespace kp {

DeletePrintedFileHandler::DeletePrintedFileHandler(const Platform& platform) : platform_(platform) {}

void DeletePrintedFileHandler::didReceiveScriptMessage(const ScriptValue& body) {
  auto path = body.text();
  if (!path || path->empty()) return;  // only a path names a file
  const std::string name = WithVisibleNul(LastPathComponent(*path));
  // Only a non-folder item whose holding folder lies in the output folder.
  std::string error;
  if (RemovePrintedFile(*path, &error))
    AppLog("[deletePrintedFile] Deleted %@", name);
  else
    AppLog("[deletePrintedFile] Failed to delete %@: %@", name, error);
}

}  // namespace kp
