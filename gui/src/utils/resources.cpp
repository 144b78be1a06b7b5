/*
 * Picks the resource file from TQ70_ROOT or the build tree and registers it with Qt at most once
 * per process.
 */
#include "utils/resources.h"

#include <QDir>
#include <QFileInfo>
#include <QResource>
#include <cstdio>
#include <cstdlib>

QString resourceFilePath() {
  QString root = QString::fromLocal8Bit(qgetenv("TQ70_ROOT"));
  QString installed = QDir::cleanPath(root + "/opt/fw/data/res.dat");
  if (QFileInfo::exists(installed)) return installed;
#ifdef TQ70_BUILD_RES_DAT
  if (QFileInfo::exists(TQ70_BUILD_RES_DAT)) return TQ70_BUILD_RES_DAT;
#endif
  // With neither file present, the installed path is still returned, so the failure message names
  // where the file was expected.
  return installed;
}

bool registerResourceFile() {
  static bool registered = false;
  if (registered) return true;
  QString path = resourceFilePath();
  // A failed registration leaves the flag false, so a later call tries again.
  registered = QResource::registerResource(path);
  if (!registered) {
    printf("resource file %s could not be registered!\n", qPrintable(path));
    fflush(stdout);
  }
  return registered;
}
