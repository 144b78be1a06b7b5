/*
 * Serves the main thread's events for up to 100 ms, counting nested waits for idleLoopActive().
 */
#include "rlk_cpp/rlkwait.h"

#include <QCoreApplication>
#include <QEventLoop>

unsigned int RLKWait::m_nest_depth = 0;

int RLKWait::wait(int, int, int) {
  ++m_nest_depth;
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 100);
  --m_nest_depth;
  return 0;
}
