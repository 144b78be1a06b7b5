/*
 * Gives every Protocol a default binding that records the link id and announces the change, and
 * closes the bound link through the link layer.
 */
#include "rlk_cpp/protocol.h"

#include "rlk_comm/rlk_comm.h"

void Protocol::bind(int conn_id, QThread* thread) {
  Q_UNUSED(thread);
  m_conn_id = conn_id;
  emit bindStateChanged(true);
}

void Protocol::unbind() {
  m_conn_id = -1;
  emit bindStateChanged(false);
}

bool Protocol::receiveData(QVariant& data) {
  Q_UNUSED(data);
  return false;
}

bool Protocol::disconnectDevice() { return isBound() && RLK_disconnect(m_conn_id) == 0; }
