// The "clearPrintedFiles" message: every PDF entry of the output folder removed.
#include "ClearPrintedFilesHandler.h"

#include "AppLog.h"
#include "PrintedFiles.h"

namespace kp {

ClearPrintedFilesHandler::ClearPrintedFilesHandler(const Platform& platform) : platform_(platform) {}

void ClearPrintedFilesHandler::didReceiveScriptMessage(const ScriptValue&) {
  const std::string folder = PrintedFilesDirectory();  // not created here
  std::string error;
  auto names = ListDirectory(folder, &error);
  if (!names) {
    AppLog("[clearPrintedFiles] Cannot scan directory %@: %@", folder, error);
    return;
  }
  for (const auto& name : *names) {
    if (!IsPDFName(name)) continue;
    // A folder whose name passes is refused, not removed with its contents.
    if (RemoveFolderEntry(folder, name, &error))
      AppLog("[clearPrintedFiles] Deleted %@", name);
    else
      AppLog("[clearPrintedFiles] Failed to delete %@: %@", name, error);
  }
}

}  // namespace kp
